// upload_cleanup.cpp: upload files are deleted also when the request is
// ended by a signal (host/signal_cleanup.h runs this clean-up first).
//
// The handler deletes them with async-signal-safe calls only (unlink over
// texts that are complete before they become visible).
#include <unistd.h>

#include <cstring>

#include "cgi/request.h"
#include "host/signal_cleanup.h"

namespace {

// The upload being written, not yet in the form entries.
char uploadInProgress[4096];
volatile sig_atomic_t uploadInProgressSet = 0;

void deleteUploads() {
  if (uploadInProgressSet) unlink(uploadInProgress);
  // formEntries is changed only with these signals blocked, except for the
  // append, which links a complete entry as its last step.
  for (form_entry_t* entry = formEntries; entry; entry = entry->next) {
    if (entry->tempFileName && entry->tempFileName[0]) unlink(entry->tempFileName);
  }
}

}  // namespace

void installUploadCleanup() { addSignalCleanup(deleteUploads); }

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
