// fuzz_support.h: what the fuzz targets share: a private scratch directory
// and writing one input to a file in it.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzzsupport {

// A directory of this process below $QX_FUZZ_SCRATCH, else /dev/shm (a
// memory file system: thousands of small files a second), else $TMPDIR or
// /tmp; made on first use. Left behind on exit: libFuzzer ends with _exit,
// and fuzz/run.sh removes its scratch base.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("QX_FUZZ_SCRATCH");
    if (!base || base[0] != '/') base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string pattern = std::string(base && base[0] == '/' ? base : "/tmp") + "/qxfuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    return pattern;
  }();
  return dir;
}

// Writes the bytes to <scratch>/<name> (replaced) and returns its path.
inline std::string writeInput(const char* name, const uint8_t* data, size_t size) {
  std::string path = scratchDir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  return path;
}

}  // namespace fuzzsupport
