// test_center.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool writeTestCenterPage(FILE*, FILE*) { return true; }
bool runTestCenter(FILE*, FILE*) { return true; }
