// status_tables.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool checkScpRunning(FILE*, const char*) { return true; }
bool writeDestinationTable(FILE*, FILE*, const char*, const char*) { return true; }
bool writeReceiverTable(FILE*, FILE*, const char*, const char*) { return true; }
