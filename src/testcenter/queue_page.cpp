// queue_page.cpp: the jobs waiting in the gateway's queue ("02_CJ_*" files,
// each holding one send command line), with Retry and Delete per job.
//
// The test center writes a job when a receiver aborted a send; nothing else
// in the console shows them. Retry runs the job's command now and removes
// the job only when the send succeeded; Delete removes it.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/views.h"
#include "testcenter/test_center.h"
#include "toolkit/filelist.h"

namespace {

constexpr const char* kJobPrefix = "02_CJ_";
// A job's command line is a short text; a larger file is no job of ours.
constexpr size_t kMaxJobSize = 64 * 1024;

// A job name from a request: "02_CJ_" and the date-time text of the writer
// (digits, '_', and the suffix of a repeated name). Nothing that could name
// a file outside the queue directory.
bool isJobName(const std::string& name) {
  if (name.compare(0, strlen(kJobPrefix), kJobPrefix) != 0 || name.size() > 64) return false;
  for (char c : name.substr(strlen(kJobPrefix))) {
    if (!((c >= '0' && c <= '9') || c == '_')) return false;
  }
  return name.size() > strlen(kJobPrefix);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string jobPath(const std::string& name) { return std::string(QUEUE_DIRECTORY) + "\\" + name; }

// The job's command line, or false when it cannot be read.
bool readJob(const std::string& path, std::string& commandLine) {
  FILE* file = gwFopen(path.c_str(), "rb");
  if (!file) return false;
  commandLine.clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0 && commandLine.size() < kMaxJobSize)
    commandLine.append(buffer, n);
  fclose(file);
  while (!commandLine.empty() && (commandLine.back() == '\n' || commandLine.back() == '\r')) commandLine.pop_back();
  return commandLine.size() < kMaxJobSize;
}

std::string modificationTime(const std::string& path) {
  struct stat st;
  if (gwStat(path.c_str(), &st) != 0) return "";
  char text[32];
  struct tm local;
  localtime_r(&st.st_mtime, &local);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// How many files a wildcard argument ("d:\TestData\CT\*") matches, as the
// send command will see them.
int countMatches(const std::string& argument) {
  size_t cut = argument.find_last_of("\\/");
  if (cut == std::string::npos) return 0;
  FileList list;
  list.load(argument.substr(0, cut).c_str());
  std::string pattern = argument.substr(cut + 1);
  int matches = 0;
  for (int i = 0; i < list.size(); ++i) {
    if (fnmatch(pattern.c_str(), baseName(list.getFile(i)).c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0) ++matches;
  }
  return matches;
}

// The files a job's command line names: its drive-letter arguments, a
// wildcard with the number of files it matches now.
std::string namedFiles(const std::string& commandLine) {
  std::string text;
  for (const std::string& argument : splitCommandLine(commandLine)) {
    if (!isDrivePath(argument)) continue;
    if (!text.empty()) text += "; ";
    text += argument;
    if (argument.find_first_of("*?") != std::string::npos)
      text += " (" + std::to_string(countMatches(argument)) + " files)";
    else if (!gwExists(argument.c_str()))
      text += " (missing)";
  }
  return text.empty() ? "-" : text;
}

// A small form posting one job name to one action.
void writeJobButton(FILE* page, const char* action, const std::string& name, const char* label, const char* css) {
  pagef(page,
        "<form class=\"inline\" method=\"post\" action=\"qxportal.exe\"><input type=\"hidden\" name=\"kv1\" "
        "value=\"%s\"><input type=\"hidden\" name=\"kv2\" value=\"%s\"><button type=\"submit\" class=\"%s\" "
        "aria-label=\"%s %s\">%s</button></form>",
        action, name.c_str(), css, label, name.c_str(), label);
}

std::vector<std::string> jobNames() {
  std::vector<std::string> names;
  FileList list;
  list.load(QUEUE_DIRECTORY);
  for (int i = 0; i < list.size(); ++i) {
    std::string name = baseName(list.getFile(i));
    if (isJobName(name)) names.push_back(name);
  }
  return names;
}

// The job named by the request, or "" after writing why there is none.
std::string requestedJob(FILE* page, const char* name) {
  std::string job = name ? name : "";
  if (!isJobName(job)) {
    pagef(page, "<p class=\"message\">Refused: '%s' is not the name of a queue job.</p>\n", job.c_str());
    return "";
  }
  if (!gwExists(jobPath(job).c_str())) {
    pagef(page, "<p class=\"message\">The queue holds no job %s (it may have been done or deleted).</p>\n",
          job.c_str());
    return "";
  }
  return job;
}

}  // namespace

bool writeQueuePage(FILE* page, FILE* /*tpl*/) {
  std::vector<std::string> names = jobNames();
  pagef(page, "<h1>Queue</h1>\n<p class=\"lead\">Jobs waiting in %s.</p>\n", QUEUE_DIRECTORY);
  if (names.empty()) {
    pagef(page, "<p class=\"message\">The queue holds no jobs.</p>\n");
    return true;
  }
  pagef(page,
        "<div class=\"table-wrap\"><table class=\"queue\">\n<thead><tr><th>Job</th><th>Created</th><th>Command</th>"
        "<th>Files</th><th>Actions</th></tr></thead>\n<tbody>\n");
  for (const std::string& name : names) {
    std::string path = jobPath(name);
    std::string commandLine;
    bool readable = readJob(path, commandLine);
    pagef(page, "<tr><td class=\"mono\">%s</td><td>%s</td><td class=\"mono\">%s</td><td class=\"mono\">%s</td><td>",
          name.c_str(), modificationTime(path).c_str(), readable ? commandLine.c_str() : "(unreadable)",
          readable ? namedFiles(commandLine).c_str() : "-");
    if (readable) writeJobButton(page, "queueretry", name, "Retry", "secondary");
    writeJobButton(page, "queuedelete", name, "Delete", "danger");
    pagef(page, "</td></tr>\n");
  }
  pagef(page, "</tbody></table></div>\n<p class=\"lead\">%zu jobs.</p>\n", names.size());
  return true;
}

bool retryQueueJob(FILE* page, FILE* /*tpl*/, const char* name) {
  std::string job = requestedJob(page, name);
  if (job.empty()) return false;
  std::string commandLine;
  if (!readJob(jobPath(job), commandLine) || commandLine.empty()) {
    pagef(page, "<p class=\"failed\">Job %s kept: its command line cannot be read.</p>\n", job.c_str());
    return false;
  }
  pagef(page, "Retry %s: %s<br>\n<div class=\"out\">", job.c_str(), commandLine.c_str());
  fflush(page);
  send_run_t run = runSendCommandLine(page, commandLine);
  pagef(page, "</div>\n");
  if (!run.succeeded()) {
    std::string why = !run.started      ? "the command could not be started"
                      : run.aborted     ? "the receiver aborted the association again"
                                        : "the command ended with " + describeOutcome(run.outcome);
    pagef(page, "<p class=\"failed\">Job %s kept in the queue: %s.</p>\n", job.c_str(), why.c_str());
    return false;
  }
  if (gwUnlink(jobPath(job).c_str()) != 0) {
    pagef(page, "<p class=\"failed\">Job %s was sent but cannot be removed from the queue.</p>\n", job.c_str());
    return false;
  }
  pagef(page, "<p>Job %s sent and removed from the queue.</p>\n", job.c_str());
  return true;
}

bool deleteQueueJob(FILE* page, FILE* /*tpl*/, const char* name) {
  std::string job = requestedJob(page, name);
  if (job.empty()) return false;
  if (gwUnlink(jobPath(job).c_str()) != 0) {
    pagef(page, "<p class=\"failed\">Job %s cannot be deleted.</p>\n", job.c_str());
    return false;
  }
  pagef(page, "<p>Job %s deleted.</p>\n", job.c_str());
  return true;
}

std::vector<std::string> queueJobNames() { return jobNames(); }
