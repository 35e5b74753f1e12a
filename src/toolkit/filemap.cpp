// filemap.cpp: a whole file made readable in memory.
//
// The file is read into one block of memory in 1 MB pieces rather than
// mapped: a fresh CGI process scanning the series index through a mapping
// pays a page fault per 4 KB page, while the copy lives in anonymous memory
// that the kernel backs with 2 MB pages when asked (MADV_HUGEPAGE), one fault
// per 2 MB (bench/filemap_bench.cpp has the figures). A copy also cannot
// fault when another request rewrites the file while it is read (a mapping
// would raise SIGBUS past a new, shorter end): the view holds what was read.
#include "toolkit/filemap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/files.h"

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr uint64_t kHugePage = 2 << 20;

// The view of an empty file: valid, never dereferenced (size 0).
const char kEmptyView[1] = {0};

// Anonymous memory of at least size bytes, 2 MB aligned so that it can be
// backed by huge pages; its length (a multiple of 2 MB) in *capacity. Null
// when there is no memory.
char* allocateCopy(uint64_t size, uint64_t* capacity) {
  uint64_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
  uint64_t reserve = length + kHugePage;
  void* raw = mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  // Give back the unaligned head and the unused tail.
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t end = start + reserve;
  if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
  char* data = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(data, length, MADV_HUGEPAGE);  // a hint: without it the copy still works
#endif
  *capacity = length;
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
    close(fd);
    view_ = kEmptyView;
    size_ = 0;
    capacity_ = 0;
    mapped_ = false;
    *view = view_;
    return true;
  }
  uint64_t capacity = 0;
  char* data = allocateCopy(expected, &capacity);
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
      munmap(data, capacity);
      close(fd);
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  close(fd);
  view_ = data;
  size_ = done;
  capacity_ = capacity;
  mapped_ = true;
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
  if (mapped_) munmap(const_cast<void*>(view_), capacity_);
  view_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
  return true;
}
