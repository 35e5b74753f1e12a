// files.cpp: file operations on gateway paths.
#include "host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

int gwLstat(const char* gatewayPath, struct stat* st) {
  if (!gatewayPath || !*gatewayPath) return -1;
  return lstat(hostPath(gatewayPath).c_str(), st);
}

bool gwReadRegularFile(const char* gatewayPath, size_t maxBytes, std::string* content) {
  content->clear();
  if (!gatewayPath || !*gatewayPath) {
    errno = ENOENT;
    return false;
  }
  // O_NONBLOCK: a planted FIFO must not hold the request.
  int fd = open(hostPath(gatewayPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    if (content->size() + static_cast<size_t>(n) > maxBytes) {
      close(fd);
      content->clear();
      errno = EFBIG;
      return false;
    }
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return n == 0;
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

namespace {

// Twelve letters for a fresh name: from the kernel's random source, or
// mixed from time, process and attempt when that is unavailable.
std::string randomLetters(int attempt) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[12];
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    unsigned long long seed = static_cast<unsigned long long>(time(nullptr)) * 6364136223846793005ULL +
                              static_cast<unsigned long long>(getpid()) * 1442695040888963407ULL +
                              static_cast<unsigned long long>(attempt);
    for (unsigned char& b : random) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(seed >> 33);
    }
  }
  std::string letters;
  for (unsigned char b : random) letters += kLetters[b % (sizeof kLetters - 1)];
  return letters;
}

}  // namespace

std::string runningProgramDirectory() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

int hostCreateUniqueFile(const std::string& hostDirectory, const char* prefix, mode_t mode, std::string* hostFile) {
  std::string dir = hostDirectory;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = dir + "/" + prefix + randomLetters(attempt);
    // O_EXCL: the name is ours only if nothing (not even a dangling link)
    // had it; O_NOFOLLOW says the same for systems that would follow.
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *hostFile = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int hostCreateHeldFile(const std::string& hostDirectory, const char* prefix, mode_t mode, std::string* hostFile,
                       HeldTemporaryFile* held) {
  CleanupSignalsBlocked blocked;
  int fd = hostCreateUniqueFile(hostDirectory, prefix, mode, hostFile);
  if (fd >= 0) held->hold(*hostFile);
  return fd;
}

int hostRenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link fails just the
  // same when the name exists.
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

namespace {

// Writes all of data to fd; false with errno set on failure.
bool writeWhole(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The directory part of a gateway path as the caller spelled it ("." when
// it has none): what the operator must make writable.
std::string gatewayDirectoryOf(const std::string& gatewayPath) {
  size_t slash = gatewayPath.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return gatewayPath.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

namespace {

// A new file of an earlier replacement that never reached its commit (the
// request was ended by a signal or a crash) is removed by the next
// replacement of the same target, once it has not been written for an
// hour: a writer still at work touches its file far more often.
void removeStaleNewFiles(const std::string& hostDirectory, const std::string& prefix) {
  DIR* dir = opendir(hostDirectory.c_str());
  if (!dir) return;
  const time_t staleBefore = time(nullptr) - 3600;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < staleBefore) unlinkat(dirfd(dir), entry->d_name, 0);
  }
  closedir(dir);
}

}  // namespace

FileReplacement::FileReplacement(const char* targetGatewayPath, mode_t newFileMode) {
  if (!targetGatewayPath || !*targetGatewayPath) {
    problem_ = "no file name";
    return;
  }
  targetGatewayPath_ = targetGatewayPath;
  target_ = hostPath(targetGatewayPath);
  const size_t slash = target_.rfind('/');
  const std::string hostDirectory = slash == std::string::npos ? "." : target_.substr(0, slash == 0 ? 1 : slash);
  const std::string baseName = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  directory_ = gatewayDirectoryOf(targetGatewayPath_);

  // A fresh name beside the target, created exclusively and never through a
  // link planted there; hidden so that no listing of the directory shows it.
  removeStaleNewFiles(hostDirectory, "." + baseName + ".");
  fd_ = hostCreateHeldFile(hostDirectory, ("." + baseName + ".").c_str(), 0600, &temp_, &held_);
  if (fd_ < 0) {
    temp_.clear();
    problem_ = "cannot create a new file in " + directory_ + " (the directory must be writable): " + strerror(errno);
    return;
  }

  // The new file takes over what the old one had; chown to another owner
  // needs privileges, so a failure there keeps this process's owner.
  struct stat old;
  if (lstat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (fchown(fd_, old.st_uid, old.st_gid) != 0 && fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Neither owner nor group could be kept: the file stays this process's.
    }
    fchmod(fd_, old.st_mode & 07777);
  } else {
    fchmod(fd_, newFileMode);  // the creation mode is narrowed by the umask
  }
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) close(fd_);
  if (!temp_.empty()) unlink(temp_.c_str());
}

void FileReplacement::fail(const std::string& why) {
  if (problem_.empty()) problem_ = why;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
  held_.release();
}

bool FileReplacement::write(const void* data, size_t size) {
  if (fd_ < 0) return false;
  if (writeWhole(fd_, static_cast<const char*>(data), size)) return true;
  fail("cannot write " + targetGatewayPath_ + ": " + strerror(errno));
  return false;
}

bool FileReplacement::commit(std::string* problem) {
  std::string ignored;
  std::string& why = problem ? *problem : ignored;
  if (fd_ >= 0) {
    bool ok = fdatasync(fd_) == 0;
    int failure = errno;
    if (close(fd_) != 0 && ok) {
      ok = false;
      failure = errno;
    }
    fd_ = -1;
    if (!ok) fail("cannot write " + targetGatewayPath_ + ": " + strerror(failure));
  }
  if (temp_.empty()) {
    why = problem_;
    return false;
  }
  if (rename(temp_.c_str(), target_.c_str()) != 0) {
    fail("cannot replace " + targetGatewayPath_ + " (the directory " + directory_ + " must be writable): " +
         strerror(errno));
    why = problem_;
    return false;
  }
  temp_.clear();
  held_.release();
  return true;
}

bool gwReplaceFile(const char* targetGatewayPath, const void* data, size_t size, mode_t newFileMode,
                   std::string* problem) {
  FileReplacement replacement(targetGatewayPath, newFileMode);
  replacement.write(data, size);
  return replacement.commit(problem);
}
