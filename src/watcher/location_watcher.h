// location_watcher.h: the new-image watcher of the gateway's database
// locations (the program qxwatch).
//
// One loop over one inotify descriptor: a watch on every directory of every
// location that has an index; whatever is created, removed, renamed or
// written in a directory makes the watcher record that directory in the
// location's index (table dirty), so that the next page that opens the
// location lists only those directories. It parses nothing and keeps no
// DICOM data: the page that opens the location does the rest.
//
// It holds an exclusive lock on each watched location's ".qxportal-watch"
// file and sets the file's time whenever everything it saw is recorded:
// that time is the "looked for new images N s ago" of the pages. A location
// it cannot watch whole (the kernel's limit of watches, a directory it may
// not write its index in) is left unlocked, and its pages fall back to a
// look bounded in time.
#pragma once
#include <string>

struct watcher_options_t {
  std::string gatewayRoot;  // as gatewayRoot() gives it
  int stampSeconds = 2;     // how often an idle watcher confirms its look
};

// Runs until the gateway's configuration directory disappears or a signal
// ends it. Returns the process exit status (0: another watcher already
// watches this gateway, or the gateway went away).
int runLocationWatcher(const watcher_options_t& options);
