// watcher_start.cpp: starting the new-image watcher of the database
// locations (qxwatch) along with the receivers, unless it already runs.
#include "servers/watcher_start.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "pages/gateway.h"
#include "toolkit/location_watch.h"

namespace {

// The watcher holds this lock for as long as it runs (the kernel drops it
// when the watcher dies): a shared lock refused means it runs.
bool watcherRunning() {
  std::string lockPath = hostPath(gatewayRoot() + "\\work\\qxwatch.lock");
  int fd = open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool running = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return running;
}

}  // namespace

int startLocationWatcher() {
  if (watcherRunning()) return 0;
  std::string command = quoteArgument(location_watch::watcherProgram());
  return StartProcess(command.c_str(), 1, 0) > 0 ? 1 : -1;
}
