// watcher_start.h: the new-image watcher, started by the console.
#pragma once

// Starts qxwatch detached unless it runs for this gateway already: 1 when
// started, 0 when it was running, -1 when it could not be started. Pages
// say for each location whether a watcher looks after it.
int startLocationWatcher();
