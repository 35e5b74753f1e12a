// job_send.h: one call of a receiver's send command as a job's worker makes
// it: output read line by line, a call that stays silent too long ended, and
// the reason of a failure taken from the sender's own words.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "host/process.h"

// QX_SEND_TIMEOUT: how long (seconds) a send command may stay silent before
// the receiver counts as not answering; 30 by default.
int sendTimeoutSeconds();

struct send_call_t {
  process_outcome_t outcome;
  bool timedOut = false;                // ended by us after the silence
  std::vector<std::string> errorLines;  // its "E: " and "F: " lines
};

// Runs command with hostPaths appended, one argument each; onLine gets each
// output line (without its end), onWaiting is told once per silence of two
// seconds. The command ends with this process when this process is killed.
send_call_t runSendCall(const std::string& command, const std::vector<std::string>& hostPaths, int timeoutSeconds,
                        const std::function<void(const std::string&)>& onLine,
                        const std::function<void()>& onWaiting);

// Why a call failed, in the receiver's words where it gave some.
struct send_reason_t {
  std::string text;           // "Called AE Title Not Recognized", "connection refused", ...
  bool receiverDown = false;  // refused, rejected or silent: later sends to it would fail alike
};
send_reason_t failureReason(const send_call_t& call, int timeoutSeconds);
