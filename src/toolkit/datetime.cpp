// datetime.cpp: not built yet.
#include "toolkit/datetime.h"
void getDateTime(char* buffer) { buffer[0] = 0; }
