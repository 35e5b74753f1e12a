// queue_page.cpp: the jobs waiting in the gateway's queue ("02_CJ_*" files,
// each holding one send command line), with Retry and Delete per job.
//
// The test center writes a job when a receiver aborted a send; nothing else
// in the console shows them. Retry runs the job's command now and removes
// the job only when the send succeeded; Delete asks first, then removes it.
//
// The gateway's own queue reads the same files. Before Retry or Delete acts
// on a job it claims it: one rename takes the file out of the queue
// directory, so that only one of the two ever runs it; a Retry that fails
// puts the job back.
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <string>
#include <vector>

#include "cgi/request.h"
#include "host/files.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/makedoc.h"
#include "pages/views.h"
#include "testcenter/test_center.h"
#include "toolkit/config.h"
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

// Claimed jobs wait beside the queue directory, on the same file system, so
// that claiming and putting back are single renames.
std::string claimDirectory() { return std::string(QUEUE_DIRECTORY) + ".claimed"; }

// A job taken out of the queue by this request.
struct claimed_job_t {
  std::string name;  // its name in the queue
  std::string path;  // where it waits while claimed (gateway path), "" when not claimed
};

// Takes the job out of the queue with one rename; false, after writing why,
// when the queue (or another request) took it first or it cannot be moved.
bool claimJob(FILE* page, const std::string& name, claimed_job_t& claim) {
  std::string directory = claimDirectory();
  if (!gwIsDirectory(directory.c_str())) gwMkdir(directory.c_str());
  // The process id keeps claims of the same name apart, a stale one included.
  std::string path = directory + "\\" + name + "." + std::to_string(getpid());
  if (hostRenameNoReplace(hostPath(jobPath(name)), hostPath(path)) != 0) {
    if (errno == ENOENT)
      pagef(page, "<p class=\"message\">Job %s was taken by the queue or another request meanwhile; nothing was "
                  "done.</p>\n", name.c_str());
    else
      pagef(page, "<p class=\"failed\">Job %s cannot be taken out of the queue: %s.</p>\n", name.c_str(),
            strerror(errno));
    return false;
  }
  claim = {name, path};
  return true;
}

// Puts a claimed job back under its queue name, or, when a new job took that
// name meanwhile, under the first free "<name>_r<n>"; the job is never
// dropped and never overwrites another. True when it is back in the queue.
bool returnJob(FILE* page, const claimed_job_t& claim) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = attempt == 0 ? claim.name : claim.name + "_" + std::to_string(attempt);
    if (hostRenameNoReplace(hostPath(claim.path), hostPath(jobPath(name))) == 0) return true;
    if (errno != EEXIST) break;
  }
  pagef(page, "<p class=\"failed\">Job %s cannot be put back into the queue; it waits in %s.</p>\n",
        claim.name.c_str(), claim.path.c_str());
  return false;
}

// The job's command line, or false when it cannot be read. A job is a
// regular file of the queue itself: a link planted there is not followed.
bool readJob(const std::string& path, std::string& commandLine) {
  if (!gwReadRegularFile(path.c_str(), kMaxJobSize - 1, &commandLine)) return false;
  while (!commandLine.empty() && (commandLine.back() == '\n' || commandLine.back() == '\r')) commandLine.pop_back();
  return true;
}

// Whether the job runs the program of a receiver's SendCommand: the first
// word of its command line, compared as Windows compares file names. A job
// file is written outside the console's hands (the queue is a directory of
// the gateway), so Retry runs no other program, whatever the file says.
bool runsConfiguredSendProgram(const std::string& commandLine) {
  std::vector<std::string> job = splitCommandLine(commandLine);
  if (job.empty() || job[0].empty()) return false;
  KeyValueHandling receivers((gatewayRoot() + "\\conf\\Receivers.conf").c_str());
  for (; receivers.sectionValid(); receivers.nextSection()) {
    for (; receivers.itemValid(); receivers.nextItem()) {
      if (strcmp(receivers.itemName(), "SendCommand") != 0) continue;
      std::vector<std::string> configured = splitCommandLine(receivers.itemValue());
      if (!configured.empty() && strcasecmp(configured[0].c_str(), job[0].c_str()) == 0) return true;
    }
  }
  return false;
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
// A button of an action the user's role does not allow is disabled.
void writeJobButton(FILE* page, const char* action, const std::string& name, const char* label, const char* css) {
  pagef(page,
        "<form class=\"inline\" method=\"post\" action=\"qxportal.exe\"><input type=\"hidden\" name=\"kv1\" "
        "value=\"%s\"><input type=\"hidden\" name=\"kv2\" value=\"%s\">",
        action, name.c_str());
  pagef(page,
        actionAllowed(action)
            ? "<button type=\"submit\" class=\"%s\" aria-label=\"%s %s\">%s</button></form>"
            : "<button type=\"submit\" class=\"%s\" aria-label=\"%s %s\" disabled title=\"Not allowed for your "
              "role\">%s</button></form>",
        css, label, name.c_str(), label);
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

// Delete runs only from the question's own form, which carries this field.
constexpr const char* kConfirmField = "confirmed";

bool isDeleteConfirmed() { return formValue(kConfirmField) == "yes"; }

// The question before a job is deleted: what goes, and the two ways on.
void writeDeleteQuestion(FILE* page, const std::string& job) {
  std::string commandLine;
  bool readable = readJob(jobPath(job), commandLine);
  pagef(page,
        "<h1>Delete job %s?</h1>\n<section class=\"panel confirm\">\n<p>The job is removed from the queue and its "
        "send is not carried out. Its command line:</p>\n<p class=\"mono\">%s</p>\n"
        "<form method=\"post\" action=\"qxportal.exe\" class=\"actions\"><input type=\"hidden\" name=\"kv1\" "
        "value=\"queuedelete\"><input type=\"hidden\" name=\"kv2\" value=\"%s\"><input type=\"hidden\" "
        "name=\"%s\" value=\"yes\"><button type=\"submit\" class=\"danger-button\">Delete job</button>"
        "<a class=\"button\" href=\"%s\">Cancel</a></form>\n</section>\n",
        job.c_str(), readable ? commandLine.c_str() : "(unreadable)", job.c_str(), kConfirmField,
        programLink({{"kv1", "queue"}}).c_str());
}

void writeBackToQueue(FILE* page) {
  pagef(page, "<div class=\"actions\"><a class=\"button\" href=\"%s\">Back to the queue</a></div>\n",
        programLink({{"kv1", "queue"}}).c_str());
}

std::string jobCount(size_t count) { return std::to_string(count) + (count == 1 ? " job" : " jobs"); }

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
    if (readable) writeJobButton(page, "queueretry", name, "Retry", "small");
    // Delete leads to a question first; it is not the row's main action.
    writeJobButton(page, "queuedelete", name, "Delete", "secondary small");
    pagef(page, "</td></tr>\n");
  }
  pagef(page, "</tbody></table></div>\n<p class=\"lead\">%s.</p>\n", jobCount(names.size()).c_str());
  return true;
}

bool retryQueueJob(FILE* page, FILE* /*tpl*/, const char* name) {
  std::string job = requestedJob(page, name);
  if (job.empty()) return false;
  claimed_job_t claim;
  if (!claimJob(page, job, claim)) return false;
  std::string commandLine;
  if (!readJob(claim.path, commandLine) || commandLine.empty()) {
    returnJob(page, claim);
    pagef(page, "<p class=\"failed\">Job %s kept: its command line cannot be read.</p>\n", job.c_str());
    return false;
  }
  if (!runsConfiguredSendProgram(commandLine)) {
    returnJob(page, claim);
    pagef(page,
          "<p class=\"failed\">Job %s kept: its program is not the SendCommand of any receiver in Receivers.conf, "
          "so it is not run.</p>\n",
          job.c_str());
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
    if (returnJob(page, claim))
      pagef(page, "<p class=\"failed\">Job %s kept in the queue: %s.</p>\n", job.c_str(), why.c_str());
    return false;
  }
  if (gwUnlink(claim.path.c_str()) != 0) {
    pagef(page, "<p class=\"failed\">Job %s was sent but cannot be removed; it waits in %s.</p>\n", job.c_str(),
          claim.path.c_str());
    return false;
  }
  pagef(page, "<p>Job %s sent and removed from the queue.</p>\n", job.c_str());
  return true;
}

bool deleteQueueJob(FILE* page, FILE* /*tpl*/, const char* name) {
  std::string job = requestedJob(page, name);
  if (job.empty()) return false;
  if (!isDeleteConfirmed()) {
    writeDeleteQuestion(page, job);
    return true;
  }
  claimed_job_t claim;
  if (!claimJob(page, job, claim)) return false;
  if (gwUnlink(claim.path.c_str()) != 0) {
    returnJob(page, claim);
    pagef(page, "<p class=\"failed\">Job %s cannot be deleted.</p>\n", job.c_str());
    return false;
  }
  pagef(page, "<p class=\"summary ok\">Job %s deleted.</p>\n", job.c_str());
  writeBackToQueue(page);
  return true;
}

std::vector<std::string> queueJobNames() { return jobNames(); }
