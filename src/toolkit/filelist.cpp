// filelist.cpp: the entries directly inside a directory, sorted by name.
#include "toolkit/filelist.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "host/paths.h"

int FileList::load(const char* gatewayDirectory) {
  files_.clear();
  if (!gatewayDirectory || !*gatewayDirectory) return 0;
  DIR* dir = opendir(hostPath(gatewayDirectory).c_str());
  if (!dir) return 0;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());  // byte order
  // Entries are gateway paths: the directory as given, '\', the name. A
  // directory given with a trailing separator does not get a second one.
  std::string prefix(gatewayDirectory);
  if (prefix.back() != '\\' && prefix.back() != '/') prefix += '\\';
  files_.reserve(names.size());
  for (const std::string& name : names) files_.push_back(prefix + name);
  return size();
}
