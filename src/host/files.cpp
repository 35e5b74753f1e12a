// files.cpp: file operations on gateway paths.
#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/paths.h"

// Streams are opened close-on-exec ('e'), like gwOpen's descriptors: no
// outside program started meanwhile inherits an open file of the request.
FILE* gwFopen(const char* gatewayPath, const char* mode) {
  if (!gatewayPath || !mode) return nullptr;
  std::string closeOnExec(mode);
  if (closeOnExec.find('e') == std::string::npos) closeOnExec += 'e';
  return fopen(hostPath(gatewayPath).c_str(), closeOnExec.c_str());
}

int gwOpen(const char* gatewayPath, int flags, mode_t mode) {
  return open(hostPath(gatewayPath).c_str(), flags | O_CLOEXEC, mode);
}

bool gwExists(const char* gatewayPath) {
  struct stat st;
  return gwStat(gatewayPath, &st) == 0;
}

bool gwIsDirectory(const char* gatewayPath) {
  struct stat st;
  return gwStat(gatewayPath, &st) == 0 && S_ISDIR(st.st_mode);
}

int gwStat(const char* gatewayPath, struct stat* st) {
  if (!gatewayPath || !*gatewayPath) return -1;
  return stat(hostPath(gatewayPath).c_str(), st);
}

int gwUnlink(const char* gatewayPath) { return unlink(hostPath(gatewayPath).c_str()); }

int gwMkdir(const char* gatewayPath) { return mkdir(hostPath(gatewayPath).c_str(), 0775); }

int gwChdir(const char* gatewayPath) { return chdir(hostPath(gatewayPath).c_str()); }

int gwRename(const char* from, const char* to) {
  return rename(hostPath(from).c_str(), hostPath(to).c_str());
}

bool gwCreationTime(const char* gatewayPath, time_t* when) {
  std::string path = hostPath(gatewayPath);
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return false;
  if (sx.stx_mask & STATX_BTIME) {
    *when = static_cast<time_t>(sx.stx_btime.tv_sec);
  } else {
    *when = static_cast<time_t>(sx.stx_ctime.tv_sec);
  }
  return true;
}

int gwCreateInListedDirectory(const char* gatewayDirectory, const char* name, int flags, mode_t mode) {
  if (!name || !*name || strchr(name, '/') || strchr(name, '\\') || !strcmp(name, ".") || !strcmp(name, "..")) {
    errno = EINVAL;
    return -1;
  }
  std::string path = hostPath(gatewayDirectory) + "/" + name;
  return open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}
