// config_tables.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool create_iniload_code(FILE*, FILE*, const char*) { return true; }
bool writeAetTable(FILE*, FILE*) { return true; }
bool writeFileLines(FILE*, FILE*, const char*) { return true; }
bool writeQrConfigFile(FILE*, FILE*, const char*) { return true; }
bool writeRulesTable(FILE*, FILE*, const char*) { return true; }
