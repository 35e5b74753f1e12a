// image_view.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool showSeriesImages(FILE*, FILE*, const char*, const char*) { return true; }
