// filelist.h: the entries directly inside a directory, as full gateway
// paths, sorted by name ("." and ".." left out).
#pragma once
#include <string>
#include <vector>

class FileList {
 public:
  int load(const char* gatewayDirectory);  // number of entries; 0 if unlistable
  int size() const { return static_cast<int>(files_.size()); }
  // Entry i, from 0; "" outside 0..size()-1.
  const char* getFile(int i) const { return i >= 0 && i < size() ? files_[static_cast<size_t>(i)].c_str() : ""; }

 private:
  std::vector<std::string> files_;
};
