// status_tables.cpp: the destinations and receivers of the home page with
// the live status of each, checked through the installation's CheckSCP.bat.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "cgi/request.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/rowhelpers.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "views/partner_checks.h"
#include "toolkit/config.h"
#include "toolkit/template.h"

namespace {

// The log every check script of old writes, whatever log it is given. Each
// check gives its script a log of its own (see CheckLog) and reads this one
// only when the script left its own log untouched.
const char* const CHECK_LOG = "c:\\temp\\isSCPRunning.log";
const char* const CHECK_DIRECTORY = "c:\\temp";
const char* const CHECK_LOG_NAME = "isSCPRunning.log";

// The log of one check: "c:\temp\<unique>\isSCPRunning.log" in a directory
// created exclusively for this check, so that checks of parallel requests
// never read each other's verdict and nobody else's file is written through.
// Removed with its directory at the end of the check. Empty path when the
// directory could not be made (the check then uses the fixed log alone).
class CheckLog {
 public:
  CheckLog() {
    std::string pattern = hostPath(CHECK_DIRECTORY) + "/qxcheck-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    hostDirectory_ = pattern;
    path_ = std::string(CHECK_DIRECTORY) + "\\" + pattern.substr(pattern.rfind('/') + 1) + "\\" + CHECK_LOG_NAME;
  }
  ~CheckLog() {
    if (hostDirectory_.empty()) return;
    unlink((hostDirectory_ + "/" + CHECK_LOG_NAME).c_str());
    rmdir(hostDirectory_.c_str());
  }
  CheckLog(const CheckLog&) = delete;
  CheckLog& operator=(const CheckLog&) = delete;
  // The gateway path handed to the script; "" when there is none.
  const std::string& path() const { return path_; }

 private:
  std::string hostDirectory_;
  std::string path_;
};

// The command line and the log link each fit 255 characters.
constexpr size_t MAX_TEXT = 255;

// The reason line a check script may write after its verdict.
const char* const REASON_PREFIX = "why: ";
constexpr size_t MAX_REASON = 300;

// What one check found.
struct CheckResult {
  bool answers = false;
  std::string reason;     // the script's "why: " line, without the prefix
  std::string checkedAt;  // local time the check started, "HH:MM:SS"
};

// One check of a partner, started at once and read when its row is written,
// so that the checks of a page run side by side: a page with several hung
// partners waits one timeout, not one per partner. Messages for the page
// are kept until then, so that they appear where the row is.
struct PartnerCheck {
  std::string arguments;  // the EchoCheck value
  bool sideBySide = false;  // started with the other checks of the page
  std::unique_ptr<CheckLog> log;
  std::string logPath;
  std::string checkedAt;
  std::string message;  // an HTML line for the page, written before the row
  int pid = 0;
  std::chrono::steady_clock::time_point deadline;  // see checkLimitSeconds
  bool failedEarly = false;  // not started: the result is "down"
  bool overdue = false;      // ended by the console at its deadline
};

// The longest a check may take, whatever its script does: a script or
// checker that hangs (or a partner that keeps it busy) must not hold the
// page. $QX_CHECK_LIMIT seconds when it is a number from 1 to 600, else 25
// (the checker's own limits add up to 20 s).
int checkLimitSeconds() {
  const char* text = getenv("QX_CHECK_LIMIT");
  int seconds = text ? parseDecimalInt(text) : 0;
  return seconds >= 1 && seconds <= 600 ? seconds : 25;
}

// Waits for the check's program, at most until its deadline; an overdue one
// is ended (with what it started) and marked.
void awaitCheck(PartnerCheck& check) {
  if (!check.pid) return;
  bool overdue = false;
  waitForProcessUntil(check.pid, check.deadline, &overdue);
  check.overdue = check.overdue || overdue;
  check.pid = 0;
}

std::string currentClockTime() {
  time_t now = time(nullptr);
  struct tm local;
  char text[16] = "";
  if (localtime_r(&now, &local)) strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// ownGroup: the check runs in a process group of its own, so that it can be
// ended with everything it started when it is not done in time.
std::unique_ptr<PartnerCheck> startCheck(const char* echoArguments, bool ownGroup = false) {
  auto check = std::make_unique<PartnerCheck>();
  check->arguments = echoArguments;
  check->checkedAt = currentClockTime();
  gwUnlink(CHECK_LOG);
  check->log = std::make_unique<CheckLog>();
  check->logPath = check->log->path().empty() ? CHECK_LOG : check->log->path();
  std::string command = std::string("CheckSCP.bat ") + echoArguments + " " + check->logPath;
  // A quote would regroup the words of the command line, so that the log
  // argument (always the last) could become another path.
  if (strchr(echoArguments, '"')) {
    check->message = "<p class=\"message\">The check arguments '" + htmlEscape(echoArguments) +
                     "' hold a quote (\"), which a check does not take.</p>\n";
    check->failedEarly = true;
    return check;
  }
  if (command.size() > MAX_TEXT) {
    check->message =
        "<p class=\"message\">The check arguments '" + htmlEscape(echoArguments) + "' are too long.</p>\n";
    check->failedEarly = true;
    return check;
  }
  check->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(checkLimitSeconds());
  check->pid = ownGroup ? startProcessGroupToWaitFor(command.c_str()) : startProcessToWaitFor(command.c_str());
  if (check->pid == 0) {
    check->message = "can't invoke " + htmlEscape(command) + "\n";
    check->failedEarly = true;
  }
  return check;
}

// The checks a page started ahead of its tables, by configuration file and
// position of the check item; taken by the table that shows them.
std::map<std::string, std::unique_ptr<PartnerCheck>>& startedChecks() {
  static std::map<std::string, std::unique_ptr<PartnerCheck>> checks;
  return checks;
}

enum class Table { Destinations, Receivers };

// A row written at once as "checking" while its check runs; its status is
// filled in when the check ends (finishPartnerChecks).
struct PendingRow {
  std::unique_ptr<PartnerCheck> check;
  Table table;
  int row;  // position in its table's body
  std::string partner, logLink;
  int shade;
};

std::vector<PendingRow>& pendingRows() {
  static std::vector<PendingRow> rows;
  return rows;
}

// Lets every check still running end, so that none of them writes the
// fixed log while a check runs alone.
void waitForStartedChecks() {
  for (auto& [key, check] : startedChecks()) awaitCheck(*check);
  for (PendingRow& pending : pendingRows()) awaitCheck(*pending.check);
}

// Reads a check's verdict from its log and closes the log: a piece (of at
// most 15 characters) starting with '1' means the partner did not answer;
// anything else, an empty log included, means it answered.
void readVerdict(FILE* log, CheckResult& result) {
  result.answers = true;
  char piece[16];
  while (fgets(piece, sizeof piece, log)) {
    if (piece[0] == '1') result.answers = false;
  }
  rewind(log);
  char line[MAX_REASON + 16];
  while (!result.answers && fgets(line, sizeof line, log)) {
    if (strncmp(line, REASON_PREFIX, strlen(REASON_PREFIX)) != 0) continue;
    result.reason = line + strlen(REASON_PREFIX);
    while (!result.reason.empty() && (result.reason.back() == '\n' || result.reason.back() == '\r'))
      result.reason.pop_back();
    break;
  }
  fclose(log);
}

// Waits for the check and reads its verdict from the log: a piece (of at
// most 15 characters) starting with '1' means the partner did not answer;
// anything else, an empty log included, means it answered. The log is this
// check's own; a site script that writes the fixed log instead is still
// understood, as before, through that log.
CheckResult finishCheck(FILE* page, PartnerCheck& check) {
  CheckResult result;
  result.checkedAt = check.checkedAt;
  awaitCheck(check);
  if (!check.message.empty()) fputs(check.message.c_str(), page);
  if (check.failedEarly) return result;
  if (check.overdue) {
    result.reason = "the check did not end within " + std::to_string(checkLimitSeconds()) + " s and was stopped";
    return result;
  }
  FILE* log = gwFopen(check.logPath.c_str(), "r");
  if (!log && check.sideBySide) {
    // A site script that writes only the fixed log cannot run beside the
    // others (they would share that log): its check runs once more, alone.
    waitForStartedChecks();
    std::unique_ptr<PartnerCheck> alone = startCheck(check.arguments.c_str());
    return finishCheck(page, *alone);
  }
  if (!log && check.logPath != CHECK_LOG) log = gwFopen(CHECK_LOG, "r");
  if (!log) {
    pagef(page, "fopen error %s\n", check.logPath.c_str());
    return result;
  }
  readVerdict(log, result);
  return result;
}

std::string checkKey(const char* baseName, int section, int item) {
  return std::string(baseName) + "/" + std::to_string(section) + "/" + std::to_string(item);
}

std::string configPath(const char* baseName) { return gatewayRoot() + "\\conf\\" + baseName + ".conf"; }

// The partner a request asks to check alone ("only"), or "" for all.
std::string onlyPartner() {
  char only[256];
  getFormString("only", only, sizeof only);
  return only;
}

bool checkRequested(const char* checkRequest) { return checkRequest && strcmp(checkRequest, "check") == 0; }

const char* rowSection(Table table) { return table == Table::Receivers ? "TABLE_RECEIVER" : "TABLE_DESTINATION"; }
const char* tableName(Table table) { return table == Table::Receivers ? "receivers" : "destinations"; }

// The row again with the check's verdict, in a template element the page's
// script puts in place of the "checking" row.
void writeFilledRow(FILE* page, FILE* tpl, PendingRow& pending) {
  CheckResult last = finishCheck(page, *pending.check);
  pagef(page, "<template class=\"status-fill\" data-table=\"%s\" data-row=\"%d\">", tableName(pending.table),
        pending.row);
  do_status_params(page, tpl, rowSection(pending.table), pending.partner.c_str(), last.answers ? "running" : "down",
                   pending.logLink.c_str(), last.checkedAt.c_str(), last.reason.c_str(), pending.shade);
  pagef(page, "</template>\n");
  fflush(page);
}

// One table: header, a row per section with its status, footer.
bool writeStatusTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest, Table table) {
  const bool receivers = table == Table::Receivers;
  KeyValueHandling config(configPath(baseName).c_str());
  nv_TransferSection(tpl, receivers ? "TABLE_RECEIVER_HEADER" : "TABLE_DESTINATION_HEADER", page);
  const bool check = checkRequested(checkRequest);
  const std::string only = check ? onlyPartner() : "";
  int shade = 0;
  for (int s = 0; config.sectionValid(); ++s, config.nextSection()) {
    if (traceOn(TRACE_DEBUG))
      pagef(page, "%d - mydb.section=%s, num_items=%d\n", s, config.sectionName(), config.itemCount());
    const char* status = "echo not configured";
    CheckResult last;
    std::string logLink;
    std::unique_ptr<PartnerCheck> running;
    shade = !shade;
    const bool checkThis = check && (only.empty() || only == config.sectionName());
    for (int i = 0; config.itemValid(); ++i, config.nextItem()) {
      if (traceOn(TRACE_DEBUG))
        pagef(page, "  %d - name=%s, value=%s\n", i, config.itemName(), config.itemValue());
      if (strcmp(config.itemName(), "EchoCheck") == 0) {
        status = "unknown";
        last = CheckResult();
        running.reset();
        if (checkThis) {
          auto started = startedChecks().extract(checkKey(baseName, s, i));
          running = started.empty() ? startCheck(config.itemValue()) : std::move(started.mapped());
          status = "checking";
        }
      }
      if (receivers && strcmp(config.itemName(), "LogFile") == 0) {
        logLink = std::string("/QX/log/") + config.itemValue() + ".log";
        if (logLink.size() > MAX_TEXT) {
          pagef(page, "<p class=\"message\">The LogFile of '%s' is too long for a link.</p>\n", config.sectionName());
          logLink.clear();
        }
      }
    }
    do_status_params(page, tpl, rowSection(table), config.sectionName(), status, logLink.c_str(),
                     last.checkedAt.c_str(), last.reason.c_str(), shade);
    if (running) pendingRows().push_back({std::move(running), table, s, config.sectionName(), logLink, shade});
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  // The tables reach the browser before any check has ended.
  fflush(page);
  return true;
}

}  // namespace

void startPartnerChecks(const char* checkRequest, const char* const baseNames[], int count) {
  if (!checkRequested(checkRequest)) return;
  const std::string only = onlyPartner();
  for (int b = 0; b < count; ++b) {
    KeyValueHandling config(configPath(baseNames[b]).c_str());
    for (int s = 0; config.sectionValid(); ++s, config.nextSection()) {
      if (!only.empty() && only != config.sectionName()) continue;
      for (int i = 0; config.itemValid(); ++i, config.nextItem()) {
        if (strcmp(config.itemName(), "EchoCheck") != 0) continue;
        std::unique_ptr<PartnerCheck> check = startCheck(config.itemValue());
        check->sideBySide = true;
        startedChecks()[checkKey(baseNames[b], s, i)] = std::move(check);
      }
    }
  }
}

void finishPartnerChecks(FILE* page, FILE* tpl) {
  std::vector<PendingRow>& rows = pendingRows();
  fflush(page);
  // Each row is filled as its check ends, the quickest first: one hung
  // partner holds back only its own row.
  while (!rows.empty()) {
    size_t ended = rows.size();
    for (size_t r = 0; r < rows.size() && ended == rows.size(); ++r) {
      PartnerCheck& check = *rows[r].check;
      // A check past its wall-clock bound is ended here and marked overdue.
      if (check.pid != 0 && std::chrono::steady_clock::now() >= check.deadline) awaitCheck(check);
      if (check.pid == 0 || !processStillRunning(check.pid)) {
        check.pid = 0;  // reaped
        ended = r;
      }
    }
    if (ended == rows.size()) {
      usleep(20 * 1000);
      continue;
    }
    writeFilledRow(page, tpl, rows[ended]);
    rows.erase(rows.begin() + static_cast<long>(ended));
  }
}

bool checkScpRunning(FILE* page, const char* echoArguments) {
  std::unique_ptr<PartnerCheck> check = startCheck(echoArguments);
  return finishCheck(page, *check).answers;
}

bool writeDestinationTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest) {
  return writeStatusTable(page, tpl, baseName, checkRequest, Table::Destinations);
}

bool writeReceiverTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest) {
  return writeStatusTable(page, tpl, baseName, checkRequest, Table::Receivers);
}

namespace {

using Clock = std::chrono::steady_clock;

// One check of checkPartnersUntil while it runs.
struct TimedCheck {
  partner_check_t result;
  std::unique_ptr<PartnerCheck> check;
  Clock::time_point started;
  bool done = false;
  bool needsFixedLog = false;  // the script wrote only the fixed log: run once more alone
};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Reads the verdict of an ended check from the given log; false when there
// is no such log.
bool takeVerdict(TimedCheck& timed, const std::string& logPath) {
  FILE* log = gwFopen(logPath.c_str(), "r");
  if (!log) return false;
  CheckResult result;
  readVerdict(log, result);
  timed.result.answers = result.answers;
  return true;
}

// Waits for the checks until each has ended or the deadline has come; ends
// those still running then. Verdicts are read from each check's own log
// (fixedLog: from the fixed log of old scripts).
void settleChecks(std::vector<TimedCheck*>& checks, Clock::time_point deadline, bool fixedLog) {
  for (;;) {
    std::vector<int> running;
    for (TimedCheck* timed : checks) {
      if (timed->done) continue;
      PartnerCheck& check = *timed->check;
      process_outcome_t outcome;
      if (check.failedEarly || check.pid == 0) {
        timed->done = true;
      } else if (processHasEnded(check.pid, &outcome)) {
        check.pid = 0;
        timed->done = true;
        timed->result.seconds = secondsBetween(timed->started, Clock::now());
        if (!takeVerdict(*timed, fixedLog ? CHECK_LOG : check.logPath)) timed->needsFixedLog = !fixedLog;
      } else {
        running.push_back(check.pid);
      }
    }
    Clock::time_point now = Clock::now();
    if (running.empty() || now >= deadline) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    waitForAnyProcess(running, static_cast<int>(left));
  }
  for (TimedCheck* timed : checks) {
    if (timed->done) continue;
    endProcessGroup(timed->check->pid);
    timed->check->pid = 0;
    timed->done = true;
    timed->result.timedOut = true;
    timed->result.seconds = secondsBetween(timed->started, std::max(deadline, timed->started));
  }
}

}  // namespace

std::vector<partner_check_t> checkPartnersUntil(const std::vector<std::string>& baseNames,
                                                std::chrono::steady_clock::time_point deadline,
                                                const std::function<void()>& meanwhile) {
  std::vector<TimedCheck> checks;
  for (const std::string& baseName : baseNames) {
    KeyValueHandling config(configPath(baseName.c_str()).c_str());
    for (; config.sectionValid(); config.nextSection()) {
      const char* echoArguments = nullptr;
      for (; config.itemValid(); config.nextItem()) {
        if (strcmp(config.itemName(), "EchoCheck") == 0) echoArguments = config.itemValue();
      }
      if (!echoArguments) continue;
      TimedCheck timed;
      timed.result.baseName = baseName;
      timed.result.name = config.sectionName();
      timed.result.echoArguments = echoArguments;
      timed.started = Clock::now();
      timed.check = startCheck(echoArguments, true);
      checks.push_back(std::move(timed));
    }
  }
  if (meanwhile) meanwhile();
  std::vector<TimedCheck*> all;
  for (TimedCheck& timed : checks) all.push_back(&timed);
  settleChecks(all, deadline, false);
  // A site script that writes only the fixed log runs once more, alone, as
  // on the home page; still within the deadline.
  for (TimedCheck& timed : checks) {
    if (!timed.needsFixedLog) continue;
    timed.done = false;
    timed.needsFixedLog = false;
    gwUnlink(CHECK_LOG);
    timed.check = startCheck(timed.result.echoArguments.c_str(), true);
    std::vector<TimedCheck*> alone = {&timed};
    settleChecks(alone, deadline, true);
  }
  std::vector<partner_check_t> results;
  for (TimedCheck& timed : checks) results.push_back(timed.result);
  return results;
}
