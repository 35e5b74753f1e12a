// series_index.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool generateSeriesIndex(FILE*, FILE*) { return true; }
bool recreateLocationIndexes(FILE*, FILE*) { return true; }
