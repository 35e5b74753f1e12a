// deadline.cpp: how long one scrape may spend on its partner checks.
#include "metrics/deadline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

double scrapeCheckBudgetSeconds(const char* timeoutHeader) {
  double timeout = kDefaultScrapeTimeoutSeconds;
  if (timeoutHeader && *timeoutHeader) {
    char* end = nullptr;
    double sent = strtod(timeoutHeader, &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end && *end == '\0' && std::isfinite(sent) && sent > 0) timeout = std::min(sent, 3600.0);
  }
  // A tenth of the timeout, at least half a second, is left for starting
  // the program, reading the files and sending the answer.
  double margin = std::max(0.5, timeout / 10);
  return std::max(0.1, timeout - margin);
}
