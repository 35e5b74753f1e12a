// location_tables.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool writeDbLocationTable(FILE*, FILE*) { return true; }
bool writeDbTable(FILE*, FILE*) { return true; }
bool writeQrTable(FILE*, FILE*, const char*) { return true; }
