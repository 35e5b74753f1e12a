// attribute_query.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool queryAttributes(FILE*, FILE*) { return true; }
