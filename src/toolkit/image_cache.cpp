// image_cache.cpp: pictures made once by dcm2pnm into a cache directory.
#include "toolkit/image_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"

namespace {

constexpr const char* kConverter = "dcm2pnm +Wn +on";

// The host path of a cache directory, resolved (and created) once per
// request: the names inside it are UIDs that need no case-insensitive
// lookup, so each picture then costs a few system calls, never a scan of
// a directory that may hold hundreds of thousands of pictures.
const std::string& hostCacheDirectory(const char* cacheDirectory) {
  static std::map<std::string, std::string> resolved;
  auto it = resolved.find(cacheDirectory);
  if (it != resolved.end()) return it->second;
  std::string host = hostPath(cacheDirectory);
  // Missing levels are made from the top down, like mkdir -p.
  for (size_t slash = host.find('/', 1);; slash = host.find('/', slash + 1)) {
    std::string level = slash == std::string::npos ? host : host.substr(0, slash);
    mkdir(level.c_str(), 0755);
    if (slash == std::string::npos) break;
  }
  return resolved.emplace(cacheDirectory, host).first->second;
}

bool isPicture(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// True when the file starts with the PNG signature.
bool holdsPng(const std::string& path) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[8];
  bool ok = read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) && memcmp(head, kSignature, 8) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool isPlainPictureKey(const char* key) {
  if (!key || *key == '\0' || *key == '.') return false;
  for (const char* c = key; *c; ++c) {
    bool plain = (*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || *c == '.' ||
                 *c == '-' || *c == '_';
    if (!plain) return false;
  }
  return true;
}

cached_picture_t ensureCachedPicture(const char* cacheDirectory, const char* imagePath, const char* key) {
  cached_picture_t result;
  if (!isPlainPictureKey(key)) {
    result.problem = "its SOP Instance UID is not usable as a file name";
    return result;
  }
  const std::string& directory = hostCacheDirectory(cacheDirectory);
  std::string picture = directory + "/" + key + ".png";
  if (isPicture(picture)) {
    result.ready = true;
    return result;
  }
  // A fresh name created exclusively, never through a link; the leading dot
  // keeps it apart from the "<key>.png" names the pages refer to.
  std::string temporary;
  int fd = hostCreateUniqueFile(directory, ("." + std::string(key) + ".png.").c_str(), 0644, &temporary);
  if (fd < 0) {
    result.problem = std::string("cannot create a file in the image cache ") + cacheDirectory + ": " + strerror(errno);
    return result;
  }
  fchmod(fd, 0644);  // served by the web server, whatever the umask
  close(fd);
  result.converted = true;
  result.commandLine = std::string(kConverter) + " " + quoteArgument(imagePath) + " " +
                       quoteArgument(std::string(cacheDirectory) + "\\" + key + ".png");
  process_outcome_t outcome = runProcess(kConverter, {imagePath, temporary});
  if (!outcome.succeeded()) {
    result.unstartable = !outcome.started;
    result.problem = outcome.started ? "dcm2pnm ended with " + describeOutcome(outcome) : "dcm2pnm could not be started";
  } else if (!holdsPng(temporary)) {
    result.problem = "dcm2pnm left no picture";
  } else if (rename(temporary.c_str(), picture.c_str()) != 0) {
    result.problem = std::string("cannot put the picture into the image cache: ") + strerror(errno);
  } else {
    result.ready = true;
    return result;
  }
  unlink(temporary.c_str());
  return result;
}
