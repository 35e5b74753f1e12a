// filemap.cpp: a whole file made readable in memory.
//
// The file is read into one heap block in 1 MB pieces rather than mapped: a
// fresh CGI process scanning the series index pays a page fault per 4 KB page
// of a mapping, and a read copy is several times faster for one sequential
// pass (bench/filemap_bench.cpp). A read copy also cannot fault when another
// request rewrites the file while it is being read (a mapping would raise
// SIGBUS past the new end): the view holds what was read.
#include "toolkit/filemap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "host/files.h"

namespace {

constexpr size_t kPiece = 1 << 20;

// The view of an empty file: valid, never dereferenced (size 0).
const char kEmptyView[1] = {0};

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
    close(fd);
    view_ = kEmptyView;
    size_ = 0;
    *view = view_;
    return true;
  }
  char* data = static_cast<char*>(malloc(expected));
  if (!data) {
    close(fd);
    return false;
  }
  // Read at most the size seen at open: a file that shrinks meanwhile gives
  // what could be read, one that grows is cut at the old size.
  uint64_t done = 0;
  while (done < expected) {
    size_t want = expected - done < kPiece ? static_cast<size_t>(expected - done) : kPiece;
    ssize_t n = read(fd, data + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(data);
      close(fd);
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  close(fd);
  view_ = data;
  size_ = done;
  mapped_ = false;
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
  if (view_ != kEmptyView) free(const_cast<void*>(view_));
  view_ = nullptr;
  size_ = 0;
  return true;
}
