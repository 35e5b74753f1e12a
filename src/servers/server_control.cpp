// server_control.cpp: stopping and starting the gateway's servers listed in
// the receivers file, with their log configurations generated first.
#include "servers/server_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "pages/gateway.h"
#include "pages/page.h"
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
// "$logfile$" set to "<log dir>\<logName>". The file is written beside its
// final name and renamed into place, so a failure never leaves half a file.
LogConfigResult writeLogConfiguration(const std::string& logName, std::string& failedPath) {
  FILE* tpl = nv_FileOpen(LOG_TEMPLATE_PATH, "r");
  if (!tpl) {
    failedPath = LOG_TEMPLATE_PATH;
    return LogConfigResult::TemplateMissing;
  }
  std::string target = std::string(LOG_DIRECTORY) + "\\" + logName + ".cfg";
  std::string temp = target + ".tmp" + std::to_string(getpid());
  failedPath = target;
  int fd = gwOpen(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!out) {
    if (fd >= 0) ::close(fd);
    fclose(tpl);
    return LogConfigResult::TargetFailed;
  }
  std::string logPath = std::string(LOG_DIRECTORY) + "\\" + logName;
  replacement_t replacement = {"$logfile$", logPath.c_str()};
  nv_TransferSection_r_unescaped(tpl, "LOGFILE", out, 1, &replacement);
  fclose(tpl);
  bool written = !ferror(out);
  written = (fclose(out) == 0) && written;
  if (!written || gwRename(temp.c_str(), target.c_str()) != 0) {
    gwUnlink(temp.c_str());
    return LogConfigResult::TargetFailed;
  }
  return LogConfigResult::Written;
}

}  // namespace

bool startServer(const char* workingDirectory, const char* commandLine) {
  if (workingDirectory && *workingDirectory) {
    gwMkdir(workingDirectory);
    gwChdir(workingDirectory);
  }
  StartProcess(commandLine, 1, 0);
  usleep(1000 * 1000);
  return true;
}

bool stopServers(FILE* page, const char* receiversPath) {
  takeServerTraceLevel();
  KeyValueHandling receivers(receiversPath);
  pagef(page, "<PRE>\n");
  int position = 0;
  for (const auto& section : receivers.sections()) {
    traceSection(page, position++, section);
    std::string processName;
    int itemPosition = 0;
    for (const auto& item : section.items) {
      traceItem(page, itemPosition++, item);
      if (item.name == "ProcessName") processName = item.value;
    }
    pagef(page, "Stopping %s...\n", processName.c_str());
    if (processName.size() > PROCESS_NAME_MAX) {
      pagef(page, "Not stopped: the process name is longer than %d characters\n", static_cast<int>(PROCESS_NAME_MAX));
      continue;
    }
    // The image name is one argument even when it holds blanks.
    std::string command = "taskkill /F /IM " + quoteArgument(processName + ".exe");
    StartProcess(command.c_str(), 0, 0);
  }
  pagef(page, "</PRE>\n");
  return true;
}

bool QX_StartServers(FILE* page, const char* receiversPath) {
  takeServerTraceLevel();
  KeyValueHandling receivers(receiversPath);
  pagef(page, "<PRE>\n");
  int position = 0;
  for (const auto& section : receivers.sections()) {
    traceSection(page, position++, section);
    std::string workingDirectory, logName, command;
    int itemPosition = 0;
    for (const auto& item : section.items) {
      traceItem(page, itemPosition++, item);
      if (item.name == "WorkingDirectory") workingDirectory = item.value;
      if (item.name == "LogFile") logName = item.value;
      if (item.name == "Command") command = item.value;
    }
    const char* refusal = nullptr;
    if (command.size() > COMMAND_MAX) refusal = "its command is longer than 511 characters";
    else if (workingDirectory.size() > WORKING_DIRECTORY_MAX)
      refusal = "its working directory is longer than 255 characters";
    else if (logName.size() > LOG_NAME_MAX) refusal = "its log name is longer than 127 characters";
    else if (!logName.empty() && !isPlainName(logName)) refusal = "its log name is not a plain file name";
    if (refusal) {
      pagef(page, "Server of section %s not started: %s\n", section.name.c_str(), refusal);
      continue;
    }
    if (!logName.empty()) {
      std::string failedPath;
      switch (writeLogConfiguration(logName, failedPath)) {
        case LogConfigResult::Written: break;
        case LogConfigResult::TemplateMissing:
        case LogConfigResult::TargetFailed:
          pagef(page, "%s>>Error opening config file %s\n", "QX_StartServers", failedPath.c_str());
          return false;
      }
    }
    pagef(page, "Starting %s\n", command.c_str());
    fflush(page);  // the operator sees each start before its pause
    startServer(workingDirectory.c_str(), command.c_str());
  }
  pagef(page, "</PRE>\n");
  return true;
}
