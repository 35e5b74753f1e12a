// files.h: file operations on gateway paths (each translated by hostPath).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "host/signal_cleanup.h"

FILE* gwFopen(const char* gatewayPath, const char* mode);
int gwOpen(const char* gatewayPath, int flags, mode_t mode = 0);
bool gwExists(const char* gatewayPath);
bool gwIsDirectory(const char* gatewayPath);
int gwStat(const char* gatewayPath, struct stat* st);
int gwLstat(const char* gatewayPath, struct stat* st);  // a link itself, never followed
// Reads a whole regular file of at most maxBytes into *content, opened
// without following a link: false (errno set; ELOOP for a link, EINVAL for
// no regular file, EFBIG when larger) when it is no such file.
bool gwReadRegularFile(const char* gatewayPath, size_t maxBytes, std::string* content);
int gwUnlink(const char* gatewayPath);
int gwMkdir(const char* gatewayPath);    // one level, like _mkdir
int gwChdir(const char* gatewayPath);
int gwRename(const char* fromGatewayPath, const char* toGatewayPath);
// Creation time of a file or directory (birth time when the file system
// keeps one, else the last status change). False when it cannot be read.
bool gwCreationTime(const char* gatewayPath, time_t* when);

// The host directory of the running program (from /proc/self/exe), where
// its companions (the DICOM module, the full program) are looked for; "."
// when it cannot be read.
std::string runningProgramDirectory();

// Creates a file of a fresh name "<prefix><random letters>" in a host
// directory: exclusively (never an existing file) and never through a
// symbolic link, close-on-exec. Returns the descriptor (open for reading and
// writing) and sets *hostFile, or -1 with errno set (EEXIST only when no
// fresh name was found after many tries).
int hostCreateUniqueFile(const std::string& hostDirectory, const char* prefix, mode_t mode, std::string* hostFile);
// The same for a temporary file that a signal ending the process must take
// with it: created and held with those signals blocked, so that none falls
// between the two.
int hostCreateHeldFile(const std::string& hostDirectory, const char* prefix, mode_t mode, std::string* hostFile,
                       HeldTemporaryFile* held);

// Gives the file from the name to (both host paths in one directory) unless
// to exists already: the name appears complete or not at all, and nothing
// there is replaced. 0, or -1 with errno set (EEXIST when to exists).
int hostRenameNoReplace(const std::string& fromHostPath, const std::string& toHostPath);

// Replaces the file at targetGatewayPath with data as a whole. The data goes
// into a new file created exclusively under a unique name in the target's
// directory (never through a link planted there), which is then renamed over
// the target: a reader sees the old file or the new one, never half of one.
// A replaced file keeps its owner, group and mode as far as this process may
// set them; a new one gets newFileMode. On failure the target is untouched,
// nothing is left behind, and problem (when given) says what failed, naming
// the directory that must be writable when the new file could not be made.
bool gwReplaceFile(const char* targetGatewayPath, const void* data, size_t size, mode_t newFileMode,
                   std::string* problem);

// gwReplaceFile for data written piece by piece (a file too large to gather
// in memory first): the pieces go into the new file under its unique name,
// and commit() renames it over the target. Until then, and when commit() is
// never reached, the target is untouched; an uncommitted new file is
// removed. A failure at any step is kept: later writes do nothing and
// commit() returns false with the reason in problem.
class FileReplacement {
 public:
  FileReplacement(const char* targetGatewayPath, mode_t newFileMode);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  bool write(const void* data, size_t size);
  bool commit(std::string* problem);

 private:
  void fail(const std::string& why);

  std::string targetGatewayPath_;
  std::string target_;     // host path
  std::string directory_;  // as the caller spelled it, for messages
  std::string temp_;       // host path of the new file, "" once gone
  HeldTemporaryFile held_;  // deleted also when a signal ends the process
  int fd_ = -1;
  std::string problem_;
};
