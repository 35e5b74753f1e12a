// database_tree.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool showDatabaseTree(FILE*, FILE*) { return true; }
