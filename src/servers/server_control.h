// server_control.h: starting one gateway server (the page builder reaches
// stop and restart through pages/views.h).
#pragma once
#include <cstdio>

// Makes workingDirectory (when not empty) exist (one level) and current,
// starts commandLine detached, so that it outlives the request and never
// holds the page's output open, then pauses one second. Failures are not
// reported: the caller's "Starting" line stands for the attempt.
bool startServer(const char* workingDirectory, const char* commandLine);

// The same, saying whether the server still runs after its pause.
bool startServerAndCheck(const char* workingDirectory, const char* commandLine);

// What a stop or restart did, for the line that ends its page.
struct server_tally_t {
  int receivers = 0;   // sections of the receivers file
  int stopped = 0;     // taskkill ended a process of the server
  int notRunning = 0;  // taskkill found none
  int started = 0;     // the server's command was started
  int running = 0;     // ... and still ran after the pause
  bool aborted = false;  // the start ended early (log configuration)
};

// Stop and restart with their counts (pages/views.h has the forms without).
bool stopServersCounted(FILE* page, const char* receiversPath, server_tally_t& tally);
bool restartServersCounted(FILE* page, const char* receiversPath, server_tally_t& tally);
