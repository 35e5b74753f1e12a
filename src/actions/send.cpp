// send.cpp: "Send" of a selected series: the chosen receiver and the
// series' images, planned for a transfer job whose worker starts the
// receiver's send command once per image with the image file's path, or,
// for a receiver marked "SendCommandTakesFiles=yes", once for many (see
// jobs/job_worker.h).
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

// The series are planned here and sent by the transfer job's worker
// (jobs/job_worker.cpp): one call per image, or for a receiver whose send
// command takes many files, as few calls as fit.
SeriesOperation sendOperation() { return SeriesOperation{true, kCompletion, kFailure, nullptr}; }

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
  SeriesOperation op = sendOperation();
  op.tally = &tally;
  walkIndexedSeries(page, record, location, op);
  return true;
}

bool sendDirectorySeries(FILE* page, const series_place_t& place, const std::string& key, ActionTally& tally) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", place.directory.c_str());
  send_command_t receiver;
  bool selectionEmpty = false;
  if (!prepareSend(page, receiver, selectionEmpty)) {
    tally.fail("Series " + key + " not sent: no usable receiver");
    return !selectionEmpty;
  }
  SeriesOperation op = sendOperation();
  op.comparisonTraces = false;
  op.tally = &tally;
  searchDirectorySeries(page, place, key, op);
  return true;
}
