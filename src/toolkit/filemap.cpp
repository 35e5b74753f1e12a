// filemap.cpp: not built yet.
#include "toolkit/filemap.h"
FileMapping::~FileMapping() {}
bool FileMapping::Map(const char*, const void** view, int, int) { *view = nullptr; return false; }
bool FileMapping::Info(const void*, sec_info*) const { return false; }
bool FileMapping::Unmap(const void*) { return false; }
