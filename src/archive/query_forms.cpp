// query_forms.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool showQueryForm(FILE*, FILE*) { return true; }
bool showAttributeQueryForm(FILE*, FILE*) { return true; }
bool showFilesystemQueryForm(FILE*, FILE*) { return true; }
bool showReplaceQueryForm(FILE*, FILE*) { return true; }
