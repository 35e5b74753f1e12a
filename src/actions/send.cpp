// send.cpp: "Send" of a selected series: the chosen receiver's send command
// started once per image with the image file's path, each run to its end;
// or, for a receiver marked "SendCommandTakesFiles=yes", once for the whole
// series (see send_batch.h).
#include <cstring>
#include <string>

#include "actions/actions.h"
#include "actions/send_batch.h"
#include "actions/series_walk.h"
#include "cgi/request.h"
#include "host/paths.h"
#include "host/process.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "toolkit/config.h"

namespace {

constexpr const char* kCompletion = "<p>Series send completed</p>\n";
constexpr const char* kFailure = "<p class=\"failed\">Series send failed: %d of %d images not sent</p>\n";

// Runs the send command for one image; true when it exited with status 0.
// The path goes to the command as one argument of its own (translated to
// the host's form whatever the location's directory looks like); the page
// shows the command line as it would be typed.
bool sendImage(FILE* page, const std::string& sendCommand, const db_image_tag& image) {
  std::string commandLine = sendCommand + " " + quoteArgument(image.file_path);
  if (commandLine.size() > MAX_BUILT_TEXT) {
    pagef(page, "<span class=\"failed\">Send command line for %s is too long</span><br>\n", image.file_path);
    return false;
  }
  pagef(page, "Send command %s<br>\n", commandLine.c_str());
  fflush(page);
  process_outcome_t outcome = runProcess(sendCommand.c_str(), {image.file_path});
  if (!outcome.started) {
    pagef(page, "can't invoke %s\n", commandLine.c_str());
    return false;
  }
  if (!outcome.succeeded()) {
    pagef(page, "<span class=\"failed\">Image %s not sent: %s ended with %s</span><br>\n", image.file_path,
          commandLine.c_str(), describeOutcome(outcome).c_str());
    return false;
  }
  return true;
}

// Reads "AET_selection" and the receiver's send command. Returns false when
// the series is not to be sent; writes why.
bool prepareSend(FILE* page, send_command_t& receiver, bool& selectionEmpty) {
  std::string selection = formValue("AET_selection");
  selectionEmpty = selection.empty();
  if (selectionEmpty) {
    pagef(page, "AET selection empty<br>\n");
    return false;
  }
  if (traceOn(TRACE_DEBUG)) pagef(page, "AET_selection=%s<br>\n", selection.c_str());
  int position = atoiText(selection.c_str());
  send_command_t found = findSendCommand(page, position);
  // Without a command the image paths would be started as commands.
  if (!found.sectionFound) {
    pagef(page, "No receiver at position %d<br>\n", position);
    return false;
  }
  if (!found.commandFound || found.command.empty()) {
    pagef(page, "Receiver at position %d has no SendCommand<br>\n", position);
    return false;
  }
  receiver = found;
  return true;
}

// One process per image, or, for a receiver whose send command takes many
// files, the whole series in as few calls as fit.
SeriesOperation sendOperation(FILE* page, bool comparisonTraces, const send_command_t& receiver) {
  SeriesOperation op{comparisonTraces, kCompletion, kFailure,
                     [page, &receiver](db_image_tag& image) { return sendImage(page, receiver.command, image); }};
  if (receiver.takesFiles)
    op.seriesStep = [page, &receiver](const std::vector<db_image_tag>& images) {
      return sendImagesInCalls(page, receiver.command, images);
    };
  return op;
}

}  // namespace

send_command_t findSendCommand(FILE* page, int position) {
  send_command_t result;
  std::string path = confPath("receivers.conf");
  KeyValueHandling reader(path.c_str());
  const auto& sections = reader.sections();
  if (position < 0 || position >= static_cast<int>(sections.size())) return result;
  result.sectionFound = true;
  result.name = sections[static_cast<size_t>(position)].name;
  for (const auto& item : sections[static_cast<size_t>(position)].items) {
    if (item.name == "SendCommand" && !result.commandFound) {
      result.commandFound = true;
      result.command = item.value;
    } else if (item.name == "SendCommandTakesFiles") {
      result.takesFiles = equalNoCase(item.value.c_str(), "yes");
    }
  }
  if (page && traceOn(TRACE_DEBUG)) pagef(page, "Send to %s<br>\n", result.command.c_str());
  return result;
}

send_command_t selectedReceiver() {
  std::string selection = formValue("AET_selection");
  if (selection.empty()) return {};
  return findSendCommand(nullptr, atoiText(selection.c_str()));
}

bool sendIndexedSeries(FILE* page, const index_record_t& record, ActionTally& tally) {
  writeRecordLine(page, record);
  database_location_t location = findLocationByNumber(record.location_number);
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());
  send_command_t receiver;
  bool selectionEmpty = false;
  if (!prepareSend(page, receiver, selectionEmpty)) {
    tally.fail("Series " + recordText(record.series_key) + " not sent: no usable receiver");
    return !selectionEmpty;
  }
  SeriesOperation op = sendOperation(page, true, receiver);
  op.tally = &tally;
  walkIndexedSeries(page, record, location, op);
  return true;
}

bool sendDirectorySeries(FILE* page, const std::string& directory, const std::string& key, ActionTally& tally) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", directory.c_str());
  send_command_t receiver;
  bool selectionEmpty = false;
  if (!prepareSend(page, receiver, selectionEmpty)) {
    tally.fail("Series " + key + " not sent: no usable receiver");
    return !selectionEmpty;
  }
  SeriesOperation op = sendOperation(page, false, receiver);
  op.tally = &tally;
  searchDirectorySeries(page, directory, key, op);
  return true;
}
