// server_control.h: starting one gateway server (the page builder reaches
// stop and restart through pages/views.h).
#pragma once

// Makes workingDirectory (when not empty) exist (one level) and current,
// starts commandLine detached, so that it outlives the request and never
// holds the page's output open, then pauses one second. Failures are not
// reported: the caller's "Starting" line stands for the attempt.
bool startServer(const char* workingDirectory, const char* commandLine);
