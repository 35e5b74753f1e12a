// selection.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool runIndexedSeriesAction(FILE*, FILE*, const char*) { return true; }
bool runDirectorySeriesAction(FILE*, FILE*, const char*) { return true; }
