// datetime.cpp: the current local date and time, usable in a file name.
#include "toolkit/datetime.h"

#include <cstdio>
#include <ctime>

void getDateTime(char* buffer) {
  if (!buffer) return;
  buffer[0] = 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  if (!localtime_r(&now.tv_sec, &local)) return;
  // "YYYYMMDD_HHMMSS" (15 characters for years 1000..9999), then "_mmm".
  size_t n = strftime(buffer, 32, "%Y%m%d_%H%M%S", &local);
  if (n == 0 || n > 27) return;
  unsigned millis = static_cast<unsigned>(now.tv_nsec / 1000000) % 1000u;
  snprintf(buffer + n, 32 - n, "_%03u", millis);
}
