// server_control.cpp: stopping and starting the gateway's servers listed in
// the receivers file, with their log configurations generated first.
#include "servers/server_control.h"
#include "servers/watcher_start.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audit/audit.h"
#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/template.h"

namespace {

// The server trace level: separate from the page trace flags, taken from
// QX_TRACE by each routine on entry and kept for the rest of the request.
int serverTraceLevel = 0;

constexpr const char* LOG_TEMPLATE_PATH = "D:\\HalvornRoot\\conf\\logfile.conf";
constexpr const char* LOG_DIRECTORY = "D:\\HalvornRoot\\log";

// Limits of the receivers file's items used here.
constexpr size_t COMMAND_MAX = 511;
constexpr size_t WORKING_DIRECTORY_MAX = 255;
constexpr size_t LOG_NAME_MAX = 127;
constexpr size_t PROCESS_NAME_MAX = 235;

void takeServerTraceLevel() {
  if (const char* level = getenv("QX_TRACE")) serverTraceLevel = atoiText(level);
}

bool serverTraceOn() { return (serverTraceLevel & 1) != 0; }

void traceSection(FILE* page, int position, const KeyValueHandling::Section& section) {
  if (serverTraceOn())
    pagef(page, "%d - mydb.section=%s, num_items=%d\n", position, section.name.c_str(),
          static_cast<int>(section.items.size()));
}

void traceItem(FILE* page, int position, const KeyValueHandling::Item& item) {
  if (serverTraceOn()) pagef(page, "  %d - name=%s, value=%s\n", position, item.name.c_str(), item.value.c_str());
}

// A log name is the base name of a file in the log directory.
bool isPlainName(const std::string& name) {
  return name.find_first_of("\\/:") == std::string::npos && name != "." && name != "..";
}

enum class LogConfigResult { Written, TemplateMissing, TargetFailed };

// Writes "<log dir>\<logName>.cfg" from the template's LOGFILE section with
// "$logfile$" set to "<log dir>\<logName>". The text is made in memory and
// replaces the file as a whole (gwReplaceFile), so a failure never leaves
// half a file and a link planted under the name is never written through.
LogConfigResult writeLogConfiguration(const std::string& logName, std::string& failedPath, std::string& problem) {
  FILE* tpl = nv_FileOpen(LOG_TEMPLATE_PATH, "r");
  if (!tpl) {
    failedPath = LOG_TEMPLATE_PATH;
    return LogConfigResult::TemplateMissing;
  }
  std::string target = std::string(LOG_DIRECTORY) + "\\" + logName + ".cfg";
  failedPath = target;
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (!out) {
    fclose(tpl);
    problem = "out of memory";
    return LogConfigResult::TargetFailed;
  }
  std::string logPath = std::string(LOG_DIRECTORY) + "\\" + logName;
  replacement_t replacement = {"$logfile$", logPath.c_str()};
  nv_TransferSection_r_unescaped(tpl, "LOGFILE", out, 1, &replacement);
  fclose(tpl);
  bool made = fclose(out) == 0;
  bool written = made && gwReplaceFile(target.c_str(), text, size, 0644, &problem);
  if (!made) problem = "out of memory";
  free(text);
  return written ? LogConfigResult::Written : LogConfigResult::TargetFailed;
}

// Why a receiver's section cannot be started as it stands, or null. A
// restart leaves such a receiver alone: stopping it would leave it down.
const char* refusalOf(const std::string& command, const std::string& workingDirectory, const std::string& logName) {
  if (command.size() > COMMAND_MAX) return "its command is longer than 511 characters";
  if (workingDirectory.size() > WORKING_DIRECTORY_MAX) return "its working directory is longer than 255 characters";
  if (logName.size() > LOG_NAME_MAX) return "its log name is longer than 127 characters";
  if (!logName.empty() && !isPlainName(logName)) return "its log name is not a plain file name";
  return nullptr;
}

// The items of one section that starting and stopping read (a later item of
// the same name replaces an earlier one), with the trace lines of the items.
struct ServerItems {
  std::string workingDirectory, logName, command, processName;
};

ServerItems readServerItems(FILE* page, const KeyValueHandling::Section& section) {
  ServerItems items;
  int itemPosition = 0;
  for (const auto& item : section.items) {
    traceItem(page, itemPosition++, item);
    if (item.name == "WorkingDirectory") items.workingDirectory = item.value;
    if (item.name == "LogFile") items.logName = item.value;
    if (item.name == "Command") items.command = item.value;
    if (item.name == "ProcessName") items.processName = item.value;
  }
  return items;
}

bool startServerSections(FILE* page, const char* receiversPath, server_tally_t* tally);

// Stops every server of the file; for a restart, one whose section would
// be refused at the start is left running and the page says so.
bool stopServerSections(FILE* page, const char* receiversPath, bool forRestart, server_tally_t* tally) {
  takeServerTraceLevel();
  KeyValueHandling receivers(receiversPath);
  pagef(page, "<PRE>\n");
  int position = 0;
  for (const auto& section : receivers.sections()) {
    traceSection(page, position++, section);
    if (tally) ++tally->receivers;
    ServerItems items = readServerItems(page, section);
    if (forRestart) {
      if (const char* refusal = refusalOf(items.command, items.workingDirectory, items.logName)) {
        pagef(page, "Server of section %s not stopped, since it could not be started again: %s\n",
              section.name.c_str(), refusal);
        auditFailure(false, "server " + section.name + " not stopped: " + refusal);
        continue;
      }
    }
    pagef(page, "Stopping %s...\n", items.processName.c_str());
    if (items.processName.size() > PROCESS_NAME_MAX) {
      pagef(page, "Not stopped: the process name is longer than %d characters\n",
            static_cast<int>(PROCESS_NAME_MAX));
      continue;
    }
    // Written as the gateway's own tools write it, without quotes: taskkill
    // takes every word after /IM as the image name.
    std::string command = "taskkill /F /IM " + items.processName + ".exe";
    // taskkill ends with 0 when it ended a process, else it found none.
    process_outcome_t outcome = runProcess(command.c_str());
    if (tally) (outcome.succeeded() ? tally->stopped : tally->notRunning) += 1;
  }
  pagef(page, "</PRE>\n");
  return true;
}

}  // namespace

bool startServer(const char* workingDirectory, const char* commandLine) {
  startServerAndCheck(workingDirectory, commandLine);
  return true;
}

bool startServerAndCheck(const char* workingDirectory, const char* commandLine) {
  if (workingDirectory && *workingDirectory) {
    gwMkdir(workingDirectory);
    gwChdir(workingDirectory);
  }
  int pid = StartProcess(commandLine, 1, 0);
  usleep(1000 * 1000);
  return pid > 0 && processStillRunning(pid);
}

bool stopServers(FILE* page, const char* receiversPath) {
  server_tally_t tally;
  return stopServersCounted(page, receiversPath, tally);
}

bool stopServersCounted(FILE* page, const char* receiversPath, server_tally_t& tally) {
  return stopServerSections(page, receiversPath, false, &tally);
}

bool restartServers(FILE* page, const char* receiversPath) {
  server_tally_t tally;
  return restartServersCounted(page, receiversPath, tally);
}

bool restartServersCounted(FILE* page, const char* receiversPath, server_tally_t& tally) {
  stopServerSections(page, receiversPath, true, &tally);
  // The locations' new-image watcher comes up with the receivers that
  // bring the images; one already running is left alone.
  startLocationWatcher();
  return startServerSections(page, receiversPath, &tally);
}

bool QX_StartServers(FILE* page, const char* receiversPath) { return startServerSections(page, receiversPath, nullptr); }

namespace {

bool startServerSections(FILE* page, const char* receiversPath, server_tally_t* tally) {
  takeServerTraceLevel();
  KeyValueHandling receivers(receiversPath);
  pagef(page, "<PRE>\n");
  int position = 0;
  for (const auto& section : receivers.sections()) {
    traceSection(page, position++, section);
    ServerItems items = readServerItems(page, section);
    const std::string& workingDirectory = items.workingDirectory;
    const std::string& logName = items.logName;
    const std::string& command = items.command;
    const char* refusal = refusalOf(command, workingDirectory, logName);
    if (refusal) {
      pagef(page, "Server of section %s not started: %s\n", section.name.c_str(), refusal);
      auditFailure(false, "server " + section.name + " not started: " + refusal);
      continue;
    }
    if (!logName.empty()) {
      std::string failedPath, problem;
      switch (writeLogConfiguration(logName, failedPath, problem)) {
        case LogConfigResult::Written: break;
        case LogConfigResult::TemplateMissing:
          pagef(page, "%s>>Error opening config file %s\n", "QX_StartServers", failedPath.c_str());
          if (tally) tally->aborted = true;
          return false;
        case LogConfigResult::TargetFailed:
          pagef(page, "%s>>Error opening config file %s\n", "QX_StartServers", failedPath.c_str());
          pagef(page, "%s\n", problem.c_str());
          if (tally) tally->aborted = true;
          return false;
      }
    }
    pagef(page, "Starting %s\n", command.c_str());
    fflush(page);  // the operator sees each start before its pause
    bool running = startServerAndCheck(workingDirectory.c_str(), command.c_str());
    if (tally) {
      ++tally->started;
      if (running) ++tally->running;
    }
  }
  pagef(page, "</PRE>\n");
  return true;
}

}  // namespace
