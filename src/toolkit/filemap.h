// filemap.h: read-only whole-file mapping.
#pragma once
#include <cstdint>

struct sec_info {
  uint64_t size;
};

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Makes the whole file (gateway path) readable at *view. access and flags
  // are accepted for the caller's habit (33, 0) and not used. False on
  // failure (*view is then null).
  bool Map(const char* gatewayPath, const void** view, int access, int flags);
  bool Info(const void* view, sec_info* info) const;
  bool Unmap(const void* view);

 private:
  const void* view_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;  // bytes of the mapping (mapped_) or the copy
  bool mapped_ = false;  // true: munmap; false: heap copy
};
