// send_batch.cpp: one call of the send command for many images, with the
// outcome of each image taken from the sender's own report where it gives
// one, and from its exit status otherwise.
#include "actions/send_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/paths.h"
#include "host/process.h"
#include "html/page.h"
#include "html/progress.h"

extern char** environ;

namespace {

constexpr std::string_view kSending = "Sending file: ";
constexpr std::string_view kStored[] = {"Received Store Response (Success", "Received Store Response (Warning"};

// Room kept free for what the kernel adds (program path, auxiliary data).
constexpr size_t kArgumentMargin = 16 * 1024;

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

size_t environmentSize() {
  size_t size = 0;
  for (char** entry = environ; entry && *entry; ++entry) size += strlen(*entry) + 1 + sizeof(char*);
  return size;
}

// One line of the sender's output, as it came: a report line of a file
// stored is written as progress, error lines as they are.
void writeOutputLine(FILE* page, std::string_view line, const StoreReport& report, const std::string& shownPath) {
  if (!report.justStored().empty()) {
    pagef(page, "Sent %s<br>\n", shownPath.c_str());
  } else if (line.substr(0, 3) == "E: " || line.substr(0, 3) == "F: ") {
    pagef(page, "%s<br>\n", std::string(line).c_str());
  }
}

}  // namespace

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

int sendImagesInCalls(FILE* page, const std::string& sendCommand, const std::vector<db_image_tag>& images) {
  std::vector<std::string> hostPaths;
  std::unordered_map<std::string, size_t> imageOfHostPath;
  hostPaths.reserve(images.size());
  for (const db_image_tag& image : images) {
    hostPaths.push_back(hostPath(image.file_path));
    imageOfHostPath.emplace(hostPaths.back(), hostPaths.size() - 1);
  }
  std::vector<std::vector<size_t>> calls = planSendCalls(hostPaths, sendArgumentSpace(sendCommand));
  int notSent = 0;
  long long stored = 0;  // images the sender confirmed so far, for the progress markers
  for (size_t c = 0; c < calls.size(); ++c) {
    const std::vector<size_t>& call = calls[c];
    pagef(page, "Send command %s with images %zu to %zu of %zu (call %zu of %zu)<br>\n", sendCommand.c_str(),
          call.front() + 1, call.back() + 1, images.size(), c + 1, calls.size());
    fflush(page);
    std::vector<std::string> arguments;
    for (size_t i : call) arguments.push_back(hostPaths[i]);
    CommandPipe pipe;
    if (!pipe.openWithArguments(sendCommand.c_str(), arguments)) {
      pagef(page, "can't invoke %s\n", sendCommand.c_str());
      notSent += static_cast<int>(call.size());
      continue;
    }
    StoreReport report;
    std::string line;
    char piece[512];
    while (pipe.readPiece(piece, sizeof piece)) {
      line += piece;
      if (line.back() != '\n') continue;
      report.addLine(line);
      std::string shown = report.justStored();
      if (auto it = imageOfHostPath.find(shown); it != imageOfHostPath.end()) shown = images[it->second].file_path;
      writeOutputLine(page, line, report, shown);
      if (!report.justStored().empty())
        writeProgress(page, ++stored, static_cast<long long>(images.size()), "image");
      fflush(page);
      line.clear();
    }
    process_outcome_t outcome = pipe.closeWithOutcome();
    for (size_t i : call) {
      // The sender's own report decides where it gave one; else its exit status.
      bool sent = report.reported() ? report.confirmed(hostPaths[i]) : outcome.succeeded();
      if (sent) continue;
      ++notSent;
      pagef(page, "<span class=\"failed\">Image %s not sent: %s ended with %s</span><br>\n", images[i].file_path,
            sendCommand.c_str(), describeOutcome(outcome).c_str());
    }
  }
  return notSent;
}
