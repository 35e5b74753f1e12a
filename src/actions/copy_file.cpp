// copy_file.cpp: copyFile, one DICOM file into the export directory.
//
// The source is read through a whole-file mapping and written in as few
// writes as the system allows, under a temporary name that becomes the
// destination's only when every byte is written and the destination does
// not exist (an existing file is left alone): a failed copy leaves no
// destination and no half-written file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "actions/actions.h"
#include "host/files.h"
#include "host/paths.h"
#include "html/page.h"
#include "toolkit/filemap.h"

namespace {

constexpr mode_t kCopyMode = 0660;

// Writes all of data to fd; returns the number of bytes written (less than
// size on failure, with errno set).
uint64_t writeAll(int fd, const char* data, uint64_t size) {
  uint64_t done = 0;
  while (done < size) {
    // Linux writes at most about 2 GB per call.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
    ssize_t n = write(fd, data + done, piece);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      errno = ENOSPC;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  return done;
}

}  // namespace

// The copy itself: the content is written under a fresh name created
// exclusively in the destination's directory (never through a link), then
// given the destination's name only if that name is still free. A reader
// never sees half a copy, and a file that appeared meanwhile is neither
// overwritten nor removed.
static bool copyThrough(FILE* page, const char* source, const char* destination, const std::string& directoryHost,
                 const std::string& nameHost) {
  if (!destination || !*destination) {
    pagef(page, "copyFile>>undefined destination for copy of %s\n", source);
    return false;
  }
  FileMapping mapping;
  const void* view = nullptr;
  if (!mapping.Map(source, &view, 33, 0)) {
    pagef(page, "copyFile>>Mapping of file '%s' failed, status is %d\n", source, 0);
    return false;
  }
  sec_info info{};
  if (!mapping.Info(view, &info)) {
    pagef(page, "copyFile>>Can't memInfo() of file '%s'\n", source);
    mapping.Unmap(view);
    return false;
  }

  std::string temporary;
  int fd = hostCreateUniqueFile(directoryHost, ".qxcopy-", kCopyMode, &temporary);
  if (fd < 0) {
    pagef(page, "copyFile>>Can't open file '%s'\n", destination);
    mapping.Unmap(view);
    return false;
  }
  // The creation mode is narrowed by the umask: an export copy is read and
  // written by the gateway's group too, whatever the web server's umask.
  fchmod(fd, kCopyMode);
  uint64_t written = writeAll(fd, static_cast<const char*>(view), info.size);
  int writeError = errno;
  bool closed = ::close(fd) == 0;
  mapping.Unmap(view);
  if (written != info.size) {
    pagef(page, "copyFile>>Short write to '%s': %llu of %llu bytes (%s)\n", destination,
          static_cast<unsigned long long>(written), static_cast<unsigned long long>(info.size),
          strerror(writeError));
    unlink(temporary.c_str());
    return false;
  }
  if (!closed) {
    pagef(page, "copyFile>>Can't close file '%s'\n", destination);
    unlink(temporary.c_str());
    return false;
  }
  if (hostRenameNoReplace(temporary, directoryHost + "/" + nameHost) != 0) {
    pagef(page, "copyFile>>Can't open file '%s'\n", destination);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool copyFile(FILE* page, const char* source, const char* destination) {
  // The destination's host path names an existing file that differs only
  // in case, so such a file counts as there.
  std::string target = destination && *destination ? hostPath(destination) : std::string();
  size_t slash = target.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return copyThrough(page, source, destination, directory, name);
}

bool copyFileIntoListedDirectory(FILE* page, const char* source, const std::string& directory,
                                 const std::string& name, const std::string& destination) {
  // The name is used as given: the caller's listing showed no entry that
  // differs only in case.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
    pagef(page, "copyFile>>Can't open file '%s'\n", destination.c_str());
    return false;
  }
  return copyThrough(page, source, destination.c_str(), hostPath(directory), name);
}
