// qxwatch_main.cpp: the new-image watcher's program. Started by the console
// (the restart action), by the demo and by test installations; one per
// gateway (a second one ends at once).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pages/gateway.h"
#include "watcher/location_watcher.h"

int main(int argc, char** argv) {
  watcher_options_t options;
  options.gatewayRoot = gatewayRoot();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--stamp-seconds") == 0 && i + 1 < argc) {
      options.stampSeconds = atoi(argv[++i]);
      if (options.stampSeconds < 1) options.stampSeconds = 1;
    } else {
      fprintf(stderr, "usage: qxwatch [--stamp-seconds N]\n");
      return 2;
    }
  }
  return runLocationWatcher(options);
}
