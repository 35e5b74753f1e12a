// signal_cleanup.h: temporary files that a signal ending the process must
// not leave behind.
//
// The web server ends a CGI it gave up on with SIGTERM, and a program that
// writes to a closed connection gets SIGPIPE; both end the process without
// running destructors, which would leave a half-written replacement of the
// series index, a database index being built or an upload in its directory.
// One handler for SIGTERM, SIGPIPE, SIGHUP and SIGINT deletes what is held
// here with async-signal-safe calls only, then ends the process as the
// signal would have. A signal the process ignores stays ignored.
#pragma once
#include <signal.h>

#include <string>

// A file deleted when a signal ends the process, until released. Hold it
// before creating the file, or create it with the signals blocked
// (CleanupSignalsBlocked), so that no signal falls between the two. When
// every slot is taken the file is not held (stale new files are still
// removed by the next writer).
class HeldTemporaryFile {
 public:
  HeldTemporaryFile() = default;
  explicit HeldTemporaryFile(const std::string& hostPath) { hold(hostPath); }
  ~HeldTemporaryFile() { release(); }
  HeldTemporaryFile(const HeldTemporaryFile&) = delete;
  HeldTemporaryFile& operator=(const HeldTemporaryFile&) = delete;

  void hold(const std::string& hostPath);
  void release();  // the file was renamed, deleted or is to stay

 private:
  int slot_ = -1;
};

// An extra async-signal-safe clean-up the handler runs first (the uploads
// of the request's form); at most a few, each added once.
void addSignalCleanup(void (*cleanup)());

// Holds those signals back in this thread, for a file and its registration
// to come together or a list the handler walks to be taken apart.
class CleanupSignalsBlocked {
 public:
  CleanupSignalsBlocked();
  ~CleanupSignalsBlocked();
  CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
  CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};
