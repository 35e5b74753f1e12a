// files.h: file operations on gateway paths (each translated by hostPath).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>

FILE* gwFopen(const char* gatewayPath, const char* mode);
int gwOpen(const char* gatewayPath, int flags, mode_t mode = 0);
bool gwExists(const char* gatewayPath);
bool gwIsDirectory(const char* gatewayPath);
int gwStat(const char* gatewayPath, struct stat* st);
int gwUnlink(const char* gatewayPath);
int gwMkdir(const char* gatewayPath);    // one level, like _mkdir
int gwChdir(const char* gatewayPath);
int gwRename(const char* fromGatewayPath, const char* toGatewayPath);
// Creation time of a file or directory (birth time when the file system
// keeps one, else the last status change). False when it cannot be read.
bool gwCreationTime(const char* gatewayPath, time_t* when);

// Creates the new file name (a single component) in a directory whose
// entries the caller has just listed: the name is used as given, without the
// search for an entry that differs only in case, which would cost a scan of
// the directory per file (the caller's listing showed there is none).
// O_CREAT | O_EXCL are always added; -1 (errno set) on failure, also when
// name holds a separator.
int gwCreateInListedDirectory(const char* gatewayDirectory, const char* name, int flags, mode_t mode);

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
