// copy_file.cpp: copyFile, one DICOM file into the export directory.
//
// The source is read through a whole-file mapping and written in as few
// writes as the system allows. The destination is created new (never an
// existing file, which is left alone), and removed again when not every
// byte could be written: a failed copy leaves no half-written file behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "actions/actions.h"
#include "host/files.h"
#include "pages/page.h"
#include "toolkit/filemap.h"

namespace {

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

// The copy itself; openDestination creates the destination file (an open
// descriptor, or -1).
template <typename Open>
bool copyThrough(FILE* page, const char* source, const char* destination, Open openDestination) {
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

  // Created exclusively: a file that appeared since the caller's existence
  // test belongs to someone else and is neither overwritten nor removed.
  int fd = openDestination();
  if (fd < 0) {
    pagef(page, "copyFile>>Can't open file '%s'\n", destination);
    mapping.Unmap(view);
    return false;
  }
  uint64_t written = writeAll(fd, static_cast<const char*>(view), info.size);
  int writeError = errno;
  bool closed = ::close(fd) == 0;
  mapping.Unmap(view);
  if (written != info.size) {
    pagef(page, "copyFile>>Short write to '%s': %llu of %llu bytes (%s)\n", destination,
          static_cast<unsigned long long>(written), static_cast<unsigned long long>(info.size),
          strerror(writeError));
    gwUnlink(destination);
    return false;
  }
  if (!closed) {
    pagef(page, "copyFile>>Can't close file '%s'\n", destination);
    gwUnlink(destination);
    return false;
  }
  return true;
}

bool copyFile(FILE* page, const char* source, const char* destination) {
  return copyThrough(page, source, destination,
                     [destination] { return gwOpen(destination, O_RDWR | O_CREAT | O_EXCL, 0660); });
}

bool copyFileIntoListedDirectory(FILE* page, const char* source, const std::string& directory,
                                 const std::string& name, const std::string& destination) {
  return copyThrough(page, source, destination.c_str(), [&directory, &name] {
    return gwCreateInListedDirectory(directory.c_str(), name.c_str(), O_RDWR, 0660);
  });
}
