// filemap.cpp: a whole file made readable in memory.
//
// Two ways, by size (bench/filemap_bench.cpp has the figures behind them):
// - Files up to kCopyLimit are read into a heap copy in 1 MB pieces. Such a
//   copy cannot fault when another process shortens the file while it is in
//   use (a mapping raises SIGBUS past a new end), which matters for the DICOM
//   files that the export copies.
// - Larger files (the series index, hundreds of MB) are mapped read-only
//   with MAP_POPULATE: the pages come from the page cache that every request
//   shares, no fresh memory of the file's size is needed per request, and
//   the scan that follows takes no page faults. On this host fresh anonymous
//   memory is expensive whenever the request runs seconds after the last
//   one (the memory has gone back to the hypervisor), which made a full copy
//   of a 768 MB index several times slower than the mapping. Large files are
//   expected to be replaced by rename (as the index is), never rewritten in
//   place while mapped.
#include "toolkit/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "host/files.h"

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr uint64_t kCopyLimit = 64ull << 20;

// The view of an empty file: valid, never dereferenced (size 0).
const char kEmptyView[1] = {0};

// Reads at most expected bytes of fd into a new heap block; the bytes read
// in *size (less when the file shrank meanwhile). Null on a read error.
char* readCopy(int fd, uint64_t expected, uint64_t* size) {
  char* data = static_cast<char*>(malloc(expected));
  if (!data) return nullptr;
  uint64_t done = 0;
  while (done < expected) {
    size_t want = expected - done < kPiece ? static_cast<size_t>(expected - done) : kPiece;
    ssize_t n = read(fd, data + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(data);
      return nullptr;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  *size = done;
  return data;
}

}  // namespace

FileMapping::~FileMapping() {
  if (view_) Unmap(view_);
}

bool FileMapping::Map(const char* gatewayPath, const void** view, int /*access*/, int /*flags*/) {
  if (!view) return false;
  *view = nullptr;
  if (view_) Unmap(view_);
  if (!gatewayPath || !*gatewayPath) return false;
  int fd = gwOpen(gatewayPath, O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  uint64_t expected = static_cast<uint64_t>(st.st_size);
  if (expected == 0) {
    view_ = kEmptyView;
    size_ = 0;
    capacity_ = 0;
    mapped_ = false;
  } else if (expected <= kCopyLimit) {
    uint64_t size = 0;
    char* data = readCopy(fd, expected, &size);
    if (!data) {
      close(fd);
      return false;
    }
    view_ = data;
    size_ = size;
    capacity_ = expected;
    mapped_ = false;
  } else {
    void* data = mmap(nullptr, expected, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (data == MAP_FAILED) {
      close(fd);
      return false;
    }
    view_ = data;
    size_ = expected;
    capacity_ = expected;
    mapped_ = true;
  }
  close(fd);  // a mapping stays valid without the descriptor
  *view = view_;
  return true;
}

bool FileMapping::Info(const void* view, sec_info* info) const {
  if (!view || view != view_ || !info) return false;
  info->size = size_;
  return true;
}

bool FileMapping::Unmap(const void* view) {
  if (!view || view != view_) return false;
  if (mapped_) {
    munmap(const_cast<void*>(view_), capacity_);
  } else if (view_ != kEmptyView) {
    free(const_cast<void*>(view_));
  }
  view_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
  return true;
}
