// send_batch.cpp: the pieces of a send of many images in one call: the
// sender's report read line by line, and the calls the argument space
// allows (jobs/job_worker.cpp makes the calls).
#include "actions/send_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/paths.h"
#include "host/process.h"

// Used to measure how much of the argument space the environment takes.
extern char** environ;

namespace {

// The report lines this reader looks for: the file being sent, and a store response with success
// or warning status.
constexpr std::string_view kSending = "Sending file: ";
constexpr std::string_view kStored[] = {"Received Store Response (Success", "Received Store Response (Warning"};

// Room kept free for what the kernel adds (program path, auxiliary data).
constexpr size_t kArgumentMargin = 16 * 1024;

// Removes any number of trailing '\n' and '\r' characters, so both LF and CRLF reports match.
std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// Counts each environment entry the way an argument is counted: its bytes, its terminator and one
// pointer slot.
size_t environmentSize() {
  size_t size = 0;
  for (char** entry = environ; entry && *entry; ++entry) size += strlen(*entry) + 1 + sizeof(char*);
  return size;
}

}  // namespace

// justStored_ is cleared on every line, so it names a file only on the line that confirmed the
// store. A response counts only after a "Sending file:" line. Clearing sending_ afterwards means a
// second response without a new "Sending file:" line is ignored.
void StoreReport::addLine(std::string_view line) {
  justStored_.clear();
  line = trimLineEnd(line);
  size_t at = line.find(kSending);
  if (at != std::string_view::npos) {
    reported_ = true;
    sending_ = std::string(line.substr(at + kSending.size()));
    return;
  }
  if (sending_.empty()) return;
  for (std::string_view stored : kStored) {
    if (line.find(stored) != std::string_view::npos) {
      stored_.insert(sending_);
      justStored_ = sending_;
      sending_.clear();
      return;
    }
  }
}

// Groups the path indexes in order, greedily. Each path costs its length plus a terminator and a
// pointer. For example, with space 100 and costs 60, 50 and 30, the calls are {0} and {1, 2}. A
// path bigger than the space gets a call of its own, and no paths gives no calls.
std::vector<std::vector<size_t>> planSendCalls(const std::vector<std::string>& hostPaths, size_t space) {
  std::vector<std::vector<size_t>> calls;
  size_t used = 0;
  for (size_t i = 0; i < hostPaths.size(); ++i) {
    size_t cost = hostPaths[i].size() + 1 + sizeof(char*);
    if (calls.empty() || (used + cost > space && !calls.back().empty())) {
      calls.emplace_back();
      used = 0;
    }
    calls.back().push_back(i);
    used += cost;
  }
  return calls;
}

// Starts from ARG_MAX, or 128 KiB when sysconf gives nothing. It subtracts the environment, twice
// the command's length and the margin, falling back to 4096 when nothing is left.
// QX_SEND_ARGUMENT_SPACE can only lower the result.
size_t sendArgumentSpace(const std::string& sendCommand) {
  long system = sysconf(_SC_ARG_MAX);
  size_t space = system > 0 ? static_cast<size_t>(system) : 128 * 1024;
  size_t taken = environmentSize() + sendCommand.size() * 2 + kArgumentMargin;
  space = space > taken ? space - taken : 4096;
  if (const char* setting = getenv("QX_SEND_ARGUMENT_SPACE")) {
    long long wanted = atoll(setting);
    if (wanted > 0) space = std::min(space, static_cast<size_t>(wanted));
  }
  return space;
}
