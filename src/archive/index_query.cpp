// index_query.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool queryIndex(FILE*, FILE*) { return true; }
