// upload_cleanup.cpp: upload files are deleted also when the request is
// ended by a signal.
//
// The web server ends a CGI it gave up on with SIGTERM, and a program that
// writes to a closed connection gets SIGPIPE; both end the process without
// running its normal clean-up, which would leave every upload of the request
// in the temporary directory. The handler deletes them with async-signal-safe
// calls only (unlink over texts that are complete before they become
// visible), then ends the process as the signal would have.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "cgi/request.h"

namespace {

constexpr int kCleanedSignals[] = {SIGTERM, SIGPIPE, SIGHUP, SIGINT};

// The upload being written, not yet in the form entries.
char uploadInProgress[4096];
volatile sig_atomic_t uploadInProgressSet = 0;
bool installed = false;

void deleteUploadsAndEnd(int sig) {
  if (uploadInProgressSet) unlink(uploadInProgress);
  // formEntries is changed only with these signals blocked, except for the
  // append, which links a complete entry as its last step.
  for (form_entry_t* entry = formEntries; entry; entry = entry->next) {
    if (entry->tempFileName && entry->tempFileName[0]) unlink(entry->tempFileName);
  }
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action when the handler returns
}

}  // namespace

void installUploadCleanup() {
  if (installed) return;
  installed = true;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = deleteUploadsAndEnd;
  sigemptyset(&action.sa_mask);
  for (int sig : kCleanedSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kCleanedSignals) sigaction(sig, &action, nullptr);
}

void setUploadInProgress(const char* hostPath) {
  if (!hostPath || !*hostPath || strlen(hostPath) >= sizeof uploadInProgress) {
    uploadInProgressSet = 0;
    return;
  }
  uploadInProgressSet = 0;
  memcpy(uploadInProgress, hostPath, strlen(hostPath) + 1);
  uploadInProgressSet = 1;
}

void clearUploadInProgress() { uploadInProgressSet = 0; }

UploadSignalsBlocked::UploadSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kCleanedSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, &previous_);
}

UploadSignalsBlocked::~UploadSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
