// filesystem_query.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool queryFilesystem(FILE*, FILE*) { return true; }
bool queryReplace(FILE*, FILE*) { return true; }
