// job_send.cpp: one call of a send command for a job's worker (see
// job_send.h).
#include "jobs/job_send.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

// Once the sender has been silent this long, onWaiting is told, and until then poll wakes no later
// than this mark so the notice comes on time.
constexpr int kWaitingAfterMs = 2000;

bool contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// "F: Reason: Called AE Title Not Recognized" -> "Called AE Title Not Recognized".
std::string afterPrefix(const std::string& line) {
  // Drops a one-letter level and its ": " only when both are there: "E: x" gives "x", while
  // "Reason" or "E:" come back unchanged.
  std::string text = line.size() > 3 && line[1] == ':' && line[2] == ' ' ? line.substr(3) : line;
  return text;
}

// Error lines, and the warning storescu gives when the receiver took none
// of the transfer syntaxes it could send the image in.
bool isReasonLine(const std::string& line) {
  // rfind(prefix, 0) == 0 is a test for a prefix at position 0.
  return line.rfind("E: ", 0) == 0 || line.rfind("F: ", 0) == 0 ||
         (line.rfind("W: ", 0) == 0 && contains(line, "unable to convert dataset from"));
}

}  // namespace

// Unset, non-numeric (atoi gives 0), zero and negative settings all end up as 30.
int sendTimeoutSeconds() {
  const char* setting = getenv("QX_SEND_TIMEOUT");
  int seconds = setting ? atoi(setting) : 30;
  return seconds > 0 ? seconds : 30;
}

send_call_t runSendCall(const std::string& command, const std::vector<std::string>& hostPaths, int timeoutSeconds,
                        const std::function<void(const std::string&)>& onLine,
                        const std::function<void()>& onWaiting) {
  send_call_t call;
  CommandPipe pipe;
  // A pipe that cannot be opened leaves the call at its defaults: not timed out, with no error
  // lines.
  if (!pipe.openEndingWithParent(command.c_str(), hostPaths)) return call;  // outcome.started stays false
  const int fd = pipe.outputDescriptor();
  // A sender that reports nothing per image may stay silent through a
  // whole batch; one that spoke is silent only while it waits.
  const long long silentBatchMs = 1000LL * timeoutSeconds * static_cast<long long>(std::max<size_t>(1, hostPaths.size()));
  const long long silentMs = 1000LL * timeoutSeconds;
  bool spoke = false, waitingTold = false;
  Clock::time_point lastHeard = Clock::now();
  std::string pending;
  char buffer[8192];
  while (true) {
    long long quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastHeard).count();
    long long allowed = spoke ? silentMs : silentBatchMs;
    // The kill happens once, and the loop keeps reading until end of output, so closeWithOutcome
    // finds the command ended.
    if (quiet >= allowed && !call.timedOut) {
      call.timedOut = true;
      pipe.kill();
    }
    // After the kill, poll wakes every second until the pipe ends; otherwise it wakes when the
    // allowance runs out.
    long long wait = call.timedOut ? 1000 : allowed - quiet;
    // For example, with 500 ms quiet and no notice yet, the wait is cut to 1500 ms.
    if (!waitingTold && !call.timedOut) wait = std::min(wait, std::max(0LL, kWaitingAfterMs - quiet));
    pollfd entry{fd, POLLIN, 0};
    // At least 1 ms, so a used-up allowance never gives poll a zero or negative wait.
    int ready = poll(&entry, 1, static_cast<int>(std::max(1LL, wait)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      quiet = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastHeard).count();
      if (!waitingTold && !call.timedOut && quiet >= kWaitingAfterMs) {
        waitingTold = true;
        if (onWaiting) onWaiting();
      }
      continue;
    }
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lastHeard = Clock::now();
    // Any output ends the silence, so the next silence gets its own notice.
    waitingTold = false;
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    // Only complete lines are handled; a partial tail stays in pending for the next read.
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Only a complete line counts as speaking, so partial output keeps the batch allowance.
      spoke = true;
      if (isReasonLine(line)) call.errorLines.push_back(line);
      if (onLine) onLine(line);
    }
    pending.erase(0, start);
  }
  // A last line without its end is still reported once the output has closed.
  if (!pending.empty()) {
    if (isReasonLine(pending)) call.errorLines.push_back(pending);
    if (onLine) onLine(pending);
  }
  call.outcome = pipe.closeWithOutcome();
  return call;
}

// The tests below run in order, and the first that matches decides: silence, a rejection with its
// reason, a transfer syntax the receiver cannot take, known connection words, then a plain
// rejection, then the last error line.
send_reason_t failureReason(const send_call_t& call, int timeoutSeconds) {
  send_reason_t reason;
  if (call.timedOut) {
    reason.text = "no answer within " + std::to_string(timeoutSeconds) + " s";
    reason.receiverDown = true;
    return reason;
  }
  bool rejected = false;
  for (const std::string& line : call.errorLines) {
    // rejected stays set, so the reason may come on the same line or on any later one.
    if (contains(line, "Association Rejected")) rejected = true;
    if (rejected && contains(line, "Reason: ")) {
      // 8 is the length of "Reason: ".
      reason.text = line.substr(line.find("Reason: ") + 8);
      reason.receiverDown = true;
      return reason;
    }
  }
  for (const std::string& line : call.errorLines) {
    // "... unable to convert dataset from 'RLE Lossless' transfer syntax to
    // 'Little Endian Implicit'": the receiver accepts none the image has.
    size_t from = line.find("unable to convert dataset from '");
    if (from != std::string::npos) {
      // 32 is the length of "unable to convert dataset from '"; without a closing quote the syntax
      // stays empty.
      size_t start = from + 32, end = line.find('\'', start);
      std::string syntax = end == std::string::npos ? std::string() : line.substr(start, end - start);
      // The image is at fault here, not the receiver, so later sends may still go through.
      return {"transfer syntax " + syntax + " not accepted by the receiver", false};
    }
  }
  for (const std::string& line : call.errorLines) {
    if (contains(line, "Connection refused")) return {"connection refused", true};
    if (contains(line, "read timeout") || contains(line, "Timeout"))
      return {"no answer (" + afterPrefix(line) + ")", true};
    if (contains(line, "No presentation context") || contains(line, "No Acceptable Presentation Context") ||
        contains(line, "No valid Presentation Context") || contains(line, "Presentation Context ID"))
      return {"the receiver does not accept the transfer syntax of this image (" + afterPrefix(line) + ")", false};
  }
  if (rejected) return {"association rejected", true};
  // The fallback is the last error line, and the receiver does not count as down; with no error
  // lines the text stays empty, and callers then use the exit outcome.
  if (!call.errorLines.empty()) reason.text = afterPrefix(call.errorLines.back());
  return reason;
}
