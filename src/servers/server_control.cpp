// server_control.cpp: not built yet; the page builder calls these.
#include "pages/views.h"

bool stopServers(FILE*, const char*) { return true; }
bool QX_StartServers(FILE*, const char*) { return true; }
