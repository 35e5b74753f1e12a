// datetime.h: the current local date and time, usable in a file name.
#pragma once

// Writes "YYYYMMDD_HHMMSS_mmm" (19 characters and the terminator) into
// buffer, which holds at least 32 bytes.
void getDateTime(char* buffer);
