// test_center.cpp: the test-center page (use cases and receivers with check
// boxes) and the run of every ticked use case against every ticked receiver.
#include "testcenter/test_center.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "actions/send_batch.h"
#include "browser/field_presence.h"
#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "html/page.h"
#include "html/progress.h"
#include "jobs/job_follower.h"
#include "pages/gateway.h"
#include "pages/rowhelpers.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/datetime.h"
#include "toolkit/template.h"
#include "views/line_pieces.h"

namespace {

constexpr const char* ABORT_TEXT = "Peer aborted Association";

// The sends of one run share a second of date-time text at most; a suffix
// keeps every job when names collide, up to this many per name.
constexpr int MAX_JOB_SUFFIX = 1000;

std::string useCasePath() { return confPath("testcenter_usecases.conf"); }

void trimTrailingSpace(char* text) {
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n' ||
                   text[n - 1] == '\v' || text[n - 1] == '\f'))
    text[--n] = '\0';
}

// Creates a new queue job file holding commandLine. Never overwrites an
// existing job: "02_CJ_<time>", then "02_CJ_<time>_1", ... The queue
// directory is created (one level) when missing, so the job waits there for
// the queue. Returns the path written, or "" with reason set.
std::string writeQueueJob(const std::string& commandLine, std::string& reason) {
  if (!gwIsDirectory(QUEUE_DIRECTORY)) gwMkdir(QUEUE_DIRECTORY);
  char dateTime[32] = {0};
  getDateTime(dateTime);
  std::string base = std::string(QUEUE_DIRECTORY) + "\\02_CJ_" + dateTime;
  for (int suffix = 0; suffix < MAX_JOB_SUFFIX; ++suffix) {
    std::string path = suffix == 0 ? base : base + "_" + std::to_string(suffix);
    int fd = gwOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      reason = std::string("cannot create ") + path + ": " + strerror(errno);
      return "";
    }
    size_t done = 0;
    while (done < commandLine.size()) {
      ssize_t n = write(fd, commandLine.data() + done, commandLine.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bool complete = done == commandLine.size();
    if (::close(fd) != 0) complete = false;
    if (!complete) {
      gwUnlink(path.c_str());
      reason = std::string("cannot write ") + path;
      return "";
    }
    return path;
  }
  reason = std::string("too many jobs named ") + base;
  return "";
}

}  // namespace

// The line that ends a run: how many sends, which failed and why.
void writeRunSummary(FILE* page, size_t sends, const std::vector<std::string>& failures, int queued) {
  if (failures.empty()) {
    pagef(page, "<p class=\"summary ok\">Test center run completed: %zu of %zu sends succeeded.</p>\n", sends, sends);
    return;
  }
  pagef(page, "<div class=\"summary failed\"><p>Test center run finished with failures: %zu of %zu sends succeeded, %zu failed",
        sends - failures.size(), sends, failures.size());
  if (queued > 0) pagef(page, ", %d queued for a retry", queued);
  pagef(page, ":</p>\n<ul class=\"failures\">\n");
  for (const std::string& failure : failures) pagef(page, "<li>%s</li>\n", failure.c_str());
  pagef(page, "</ul></div>\n");
}


namespace {

// Shows the output of a started send piece by piece as it arrives and notes
// the abort text; a red line when the send failed.
send_run_t followSend(FILE* page, CommandPipe& pipe, const std::string& commandLine) {
  send_run_t run;
  run.started = true;
  // The abort text may straddle two pieces of a long line: the tail of the
  // previous piece is searched together with the next one.
  std::string carry;
  char piece[256];
  while (pipe.readPiece(piece, sizeof piece)) {
    pagef(page, "%s<br>", piece);
    std::string window = carry + piece;
    if (window.find(ABORT_TEXT) != std::string::npos) run.aborted = true;
    size_t keep = strlen(ABORT_TEXT) - 1;
    carry = window.size() > keep ? window.substr(window.size() - keep) : window;
    if (!window.empty() && window.back() == '\n') carry.clear();
    fflush(page);
  }
  run.outcome = pipe.closeWithOutcome();
  // A send that ends with a failure says so, whether or not the receiving
  // side aborted (a refused connection prints no abort text).
  if (!run.outcome.succeeded())
    pagef(page, "<font color=red>Send failed: %s ended with %s</font><br>\n", commandLine.c_str(),
          describeOutcome(run.outcome).c_str());
  return run;
}

// One call's outcome folded into the outcome of a whole use case: it
// started only when every call did, was aborted when any call was, and
// ends as its first failing call ended.
void foldCall(send_run_t& total, const send_run_t& call, bool first) {
  if (first) {
    total = call;
    return;
  }
  total.started = total.started && call.started;
  total.aborted = total.aborted || call.aborted;
  if (total.outcome.succeeded() && !call.outcome.succeeded()) total.outcome = call.outcome;
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

send_run_t runSendCommandLine(FILE* page, const std::string& commandLine) {
  CommandPipe pipe;
  if (!pipe.open(commandLine.c_str())) {
    pagef(page, "popen error of command %s\n", commandLine.c_str());
    return {};
  }
  return followSend(page, pipe, commandLine);
}

std::vector<use_case_call_t> useCaseCalls(const std::string& useCase, const std::string& sendCommand) {
  // The use case's wildcard as the command line names it: no quotes, so
  // that the queue job holds the line exactly as it is shown.
  const std::string wildcard = useCase + "\\*";
  std::vector<std::string> files = expandWildcardArgument(wildcard);
  if (files.empty()) return {{sendCommand + " " + wildcard, {hostPath(wildcard)}}};
  std::vector<std::vector<size_t>> calls = planSendCalls(files, sendArgumentSpace(sendCommand));
  if (calls.size() == 1) return {{sendCommand + " " + wildcard, std::move(files)}};
  // More files than one command line holds: each call names its files, as
  // gateway paths under the use case, so that a queued call can be run again
  // on its own.
  std::vector<use_case_call_t> result;
  for (const std::vector<size_t>& call : calls) {
    use_case_call_t one{sendCommand, {}};
    for (size_t i : call) {
      one.commandLine += " " + quoteArgument(useCase + "\\" + baseNameOf(files[i]));
      one.hostFiles.push_back(files[i]);
    }
    result.push_back(std::move(one));
  }
  return result;
}

send_run_t runUseCaseCall(FILE* page, const std::string& sendCommand, const use_case_call_t& call) {
  CommandPipe pipe;
  if (!pipe.openWithArguments(sendCommand.c_str(), call.hostFiles)) {
    pagef(page, "popen error of command %s\n", call.commandLine.c_str());
    return {};
  }
  return followSend(page, pipe, call.commandLine);
}

send_run_t runUseCase(FILE* page, const char* useCase, const char* sendCommand, bool* queued) {
  std::vector<use_case_call_t> calls = useCaseCalls(useCase, sendCommand);
  if (calls.size() > 1) {
    size_t files = 0;
    for (const use_case_call_t& call : calls) files += call.hostFiles.size();
    pagef(page, "%s holds %zu files, more than one command line takes: sent in %zu calls<br>\n", useCase, files,
          calls.size());
  }
  send_run_t total;
  for (size_t c = 0; c < calls.size(); ++c) {
    const use_case_call_t& call = calls[c];
    if (traceOn(TRACE_DEBUG)) pagef(page, "system_command %s<br>\n", call.commandLine.c_str());
    send_run_t run = runUseCaseCall(page, sendCommand, call);
    foldCall(total, run, c == 0);
    if (!run.started || !run.aborted) continue;
    std::string reason;
    bool added = !writeQueueJob(call.commandLine, reason).empty();
    if (queued && added) *queued = true;
    if (added)
      pagef(page, "<font color=red>Added job to queue</font><br>");
    else
      pagef(page, "<font color=red>Could not add job to queue: %s</font><br>\n", reason.c_str());
  }
  fflush(page);
  return total;
}

bool writeTestCenterPage(FILE* page, FILE* tpl) {
  std::string path = useCasePath();
  FILE* useCases = gwFopen(path.c_str(), "r");
  if (!useCases) {
    pagef(page, "Can't open '%s'\n", path.c_str());
    return false;
  }
  nv_TransferSection(tpl, "TABLE_TC_HEADER", page);
  int number = 0;
  int shade = 0;
  char line[LINE_PIECE_SIZE];
  while (readLinePiece(useCases, line)) {
    if (isCommentPiece(line)) continue;
    std::string key = std::to_string(number++);
    shade = !shade;
    do_doc_params(page, tpl, "TABLE_TC", key.c_str(), line, shade);
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  fclose(useCases);

  nv_TransferSection(tpl, "TESTCENTER_SELECTION", page);
  std::string receiversPath = confPath("receivers.conf");
  KeyValueHandling receivers(receiversPath.c_str());
  int position = 0;
  shade = 0;  // the receiver rows alternate on their own, first row shaded
  for (const auto& section : receivers.sections()) {
    if (traceOn(TRACE_DEBUG))
      pagef(page, "%d - mydb.section=%s, num_items=%d\n", position, section.name.c_str(),
            static_cast<int>(section.items.size()));
    std::string key = std::to_string(position++);
    shade = !shade;
    do_doc_params(page, tpl, "TESTCENTER_SELECTION_CHECKBOX", key.c_str(), section.name.c_str(), shade);
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  return true;
}

bool runTestCenter(FILE* page, FILE* /*tpl*/) {
  std::string path = useCasePath();
  FILE* useCases = gwFopen(path.c_str(), "r");
  if (!useCases) {
    pagef(page, "Can't open '%s'\n", path.c_str());
    return false;
  }
  std::string receiversPath = confPath("Receivers.conf");
  KeyValueHandling receivers(receiversPath.c_str());
  if (!isFieldPrefixSubmitted("tuc_") || !isFieldPrefixSubmitted("aet_")) {
    pagef(page,
          "<p class=\"message\">Nothing to run: tick at least one use case and one receiver on the Test center "
          "page, then press Run again.</p>\n");
    fclose(useCases);
    return true;
  }
  // The ticked pairs first, so that the progress markers can count them.
  struct Send {
    std::string useCase, receiver;
    const std::string* command;  // null: the receiver has no SendCommand
  };
  std::vector<Send> sends;
  int number = 0;
  char line[LINE_PIECE_SIZE];
  while (readLinePiece(useCases, line)) {
    if (isCommentPiece(line)) continue;
    trimTrailingSpace(line);
    std::string useCaseField = "tuc_" + std::to_string(number++);
    if (!isFieldSubmitted(useCaseField.c_str())) continue;
    int position = 0;
    for (const auto& section : receivers.sections()) {
      std::string receiverField = "aet_" + std::to_string(position++);
      if (!isFieldSubmitted(receiverField.c_str())) continue;
      // Each receiver is sent with its own command: none is carried over
      // from the receiver before it.
      const std::string* sendCommand = nullptr;
      int itemPosition = 0;
      for (const auto& item : section.items) {
        if (traceOn(TRACE_DEBUG))
          pagef(page, "  %d - name=%s, value=%s\n", itemPosition, item.name.c_str(), item.value.c_str());
        ++itemPosition;
        if (item.name == "SendCommand") {
          sendCommand = &item.value;
          break;
        }
      }
      sends.push_back({line, section.name, sendCommand});
    }
  }
  fclose(useCases);

  // The sends run as a transfer job: a detached worker runs them whatever
  // becomes of this request, and the page follows it.
  deferTermination();
  if (sends.empty()) {
    allowTermination();
    writeRunSummary(page, 0, {}, 0);
    return true;
  }
  job_plan_t plan;
  std::string targets;
  for (const Send& send : sends) {
    plan.entries.push_back({plan_entry_t::Send, send.useCase, send.command ? *send.command : std::string(),
                            {{send.useCase, send.receiver}}});
    if (targets.find(send.receiver) == std::string::npos) targets += (targets.empty() ? "" : ", ") + send.receiver;
  }
  job_fields_t description = newJobDescription("testcenter", "Run", targets);
  description.emplace_back("action", "tcex");
  description.emplace_back("trace", std::to_string(traceFlags));
  for (const Send& send : sends) auditTarget(send.receiver, false);
  startAndFollowJob(page, description, plan);
  return true;
}
