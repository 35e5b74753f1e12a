// filelist.cpp: not built yet.
#include "toolkit/filelist.h"
int FileList::load(const char*) { files_.clear(); return 0; }
