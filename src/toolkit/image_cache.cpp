// image_cache.cpp: pictures made once by a converter into a cache directory.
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
#include "toolkit/dicomdb.h"
#include "toolkit/picture_converter.h"

namespace {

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

// The transfer syntax UID of an image file (a gateway path), "" when the file
// has no meta header or cannot be read (the converter then says why).
std::string transferSyntaxOf(const char* imagePath) {
  DicomImage image;
  char uid[80] = "";
  if (image.open(imagePath)) image.getAt(0x0002, 0x0010, uid, sizeof uid);
  std::string text = uid;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// The program of a command line, for the lines that name it.
std::string programName(const std::string& commandLine) { return commandLine.substr(0, commandLine.find(' ')); }

// Says why a step of the route failed into result; true when it succeeded.
bool stepSucceeded(const process_outcome_t& outcome, const picture_route_t& route, const std::string& command,
                   cached_picture_t& result) {
  if (outcome.succeeded()) return true;
  if (!outcome.started) {
    // A missing DCMTK dcm2pnm is the installation's fault ("can't invoke");
    // a missing decoder of a compressed syntax is named by that syntax.
    if (route.syntaxName.empty()) {
      result.unstartable = true;
      result.problem = programName(command) + " could not be started";
    } else {
      result.problem = missingDecoderText(route);
    }
    return false;
  }
  result.problem = programName(command) + " ended with " + describeOutcome(outcome);
  return false;
}

// Runs the route from imagePath into the picture file temporary: the
// decoder's uncompressed copy goes to a file of its own beside it (created
// exclusively, removed afterwards).
bool convert(const picture_route_t& route, const std::string& directory, const char* key, const char* imagePath,
             const std::string& temporary, cached_picture_t& result) {
  std::string converter = route.converter + " " + kConverterArguments;
  if (route.decoder.empty())
    return stepSucceeded(runProcess(converter.c_str(), {imagePath, temporary}), route, route.converter, result);
  std::string copy;
  int fd = hostCreateUniqueFile(directory, ("." + std::string(key) + ".dcm.").c_str(), 0600, &copy);
  if (fd < 0) {
    result.problem = std::string("cannot create a file in the image cache: ") + strerror(errno);
    return false;
  }
  close(fd);
  bool ok = stepSucceeded(runProcess(route.decoder.c_str(), {imagePath, copy}), route, route.decoder, result) &&
            stepSucceeded(runProcess(converter.c_str(), {copy, temporary}), picture_route_t{}, route.converter,
                          result);
  unlink(copy.c_str());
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
  // Held, so that a request ended while converting leaves nothing behind.
  std::string temporary;
  HeldTemporaryFile held;
  int fd = hostCreateHeldFile(directory, ("." + std::string(key) + ".png.").c_str(), 0644, &temporary, &held);
  if (fd < 0) {
    result.problem = std::string("cannot create a file in the image cache ") + cacheDirectory + ": " + strerror(errno);
    return result;
  }
  fchmod(fd, 0644);  // served by the web server, whatever the umask
  close(fd);
  result.converted = true;
  picture_route_t route = pictureRouteFor(transferSyntaxOf(imagePath));
  if (!route.available()) {
    result.problem = missingDecoderText(route);
  } else {
    result.commandLine = route.converter + " " + kConverterArguments + " " + quoteArgument(imagePath) + " " +
                         quoteArgument(std::string(cacheDirectory) + "\\" + key + ".png");
    if (convert(route, directory, key, imagePath, temporary, result)) {
      if (!holdsPng(temporary)) {
        result.problem = programName(route.converter) + " left no picture";
      } else if (rename(temporary.c_str(), picture.c_str()) != 0) {
        result.problem = std::string("cannot put the picture into the image cache: ") + strerror(errno);
      } else {
        result.ready = true;
        return result;
      }
    }
  }
  unlink(temporary.c_str());
  return result;
}
