// restore_selection.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool writeRestoreTable(FILE*, FILE*) { return true; }
