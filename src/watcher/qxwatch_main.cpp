// qxwatch_main.cpp: the new-image watcher's program. Started by the console
// (the restart action), by the demo and by test installations; one per
// gateway (a second one ends at once). With --look DIR it is instead one
// background look over a location no watcher looks after, started by a page.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pages/gateway.h"
#include "toolkit/location_watch.h"
#include "watcher/location_watcher.h"

int main(int argc, char** argv) {
  watcher_options_t options;
  options.gatewayRoot = gatewayRoot();
  if (argc == 3 && strcmp(argv[1], "--look") == 0) {
    std::string problem;
    if (location_watch::lookOverLocation(argv[2], &problem)) return 0;
    fprintf(stderr, "qxwatch: %s: %s\n", argv[2], problem.c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--stamp-seconds") == 0 && i + 1 < argc) {
      options.stampSeconds = atoi(argv[++i]);
      if (options.stampSeconds < 1) options.stampSeconds = 1;
    } else {
      fprintf(stderr, "usage: qxwatch [--stamp-seconds N] | qxwatch --look DIR\n");
      return 2;
    }
  }
  return runLocationWatcher(options);
}
