// job_follower.cpp: starting a transfer job's worker and following it (see
// job_follower.h).
#include "jobs/job_follower.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "audit/audit.h"
#include "cgi/request.h"
#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "html/page.h"
#include "jobs/job_audit.h"
#include "jobs/job_worker.h"

namespace {

// The running program's own file: the worker is this program.
std::string runningProgram() {
  char path[PATH_MAX];
  // readlink does not terminate the text, so one byte is kept free for the '\0'. A failure gives
  // "", and then no worker is started.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  return path;
}

// Copies what the output holds past *offset into the page.
void copyNewOutput(FILE* page, int fd, off_t* offset) {
  char buffer[65536];
  while (true) {
    // pread reads at *offset without moving the descriptor. The loop stops at end of file or on an
    // error, leaving *offset at the first byte not yet copied.
    ssize_t n = pread(fd, buffer, sizeof buffer, *offset);
    if (n <= 0) break;
    fwrite(buffer, 1, static_cast<size_t>(n), page);
    *offset += n;
  }
  fflush(page);
}

bool stillRunning(const std::string& id) {
  // Zeroed so that a missing or empty state file compares as not running.
  char word[16] = {0};
  if (FILE* state = gwFopen(jobFile(id, "state").c_str(), "r")) {
    if (!fgets(word, sizeof word, state)) word[0] = '\0';
    fclose(state);
  }
  // Both checks are needed. The word stays "running" after a worker dies, and createJob holds the
  // lock before the state file exists.
  return strncmp(word, "running\n", 8) == 0 && jobLockHeld(id);
}

// The signal mask from before deferTermination; allowTermination puts it back.
sigset_t deferredFrom;
bool deferring = false;

}  // namespace

void deferTermination() {
  // A second call would save the already-blocked mask, so it returns and the first saved mask
  // stays.
  if (deferring) return;
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, sig);
  // Signals arriving while blocked stay pending and are delivered when the mask is restored. If
  // sigprocmask fails, nothing is deferred and allowTermination does nothing.
  deferring = sigprocmask(SIG_BLOCK, &ending, &deferredFrom) == 0;
}

void allowTermination() {
  if (!deferring) return;
  deferring = false;
  sigprocmask(SIG_SETMASK, &deferredFrom, nullptr);
}

job_fields_t newJobDescription(const char* kind, const char* what, const std::string& target) {
  return {{"kind", kind},
          {"what", what},
          {"target", target},
          {"user", requestEnv.remoteUser ? requestEnv.remoteUser : ""},
          {"created", jobTimeText(time(nullptr))}};
}

bool startJobWorker(const std::string& id, int lockFd) {
  std::string program = runningProgram();
  // pid stays 0 when the program path is unknown, so the call fails without starting anything.
  int pid = program.empty() ? 0 : startDetachedProgram(program, {kJobWorkerFlag, id}, lockFd);
  // Closed here whatever the result. An flock stays held as long as any descriptor sharing that
  // open file remains open.
  if (lockFd >= 0) close(lockFd);
  return pid > 0;
}

void writeJobLine(FILE* page, const std::string& id) {
  pagef(page,
        "<p class=\"job\">Transfer job <a href=\"%s\">%s</a> runs on the gateway: leaving this page does not stop "
        "it; the <a href=\"%s\">Transfers</a> page lists it.</p>\n",
        programLink({{"kv1", "transfers"}, {"kv2", id}}).c_str(), id.c_str(),
        programLink({{"kv1", "transfers"}}).c_str());
}

std::string startAndFollowJob(FILE* page, const job_fields_t& plannedDescription, const job_plan_t& plan) {
  deferTermination();
  forgetOldJobs(time(nullptr));
  // The job carries the request's audit record: its worker writes it when
  // the job ends, whether or not this request is still there to see it.
  job_fields_t description = plannedDescription;
  audit_transfer_t participants;
  if (auditPendingTransfer(participants)) addJobAuditFields(description, participants);
  std::string problem;
  int lockFd = -1;
  std::string id = createJob(description, plan, &lockFd, &problem);
  if (id.empty()) {
    allowTermination();
    // Nothing was handed over, so the request records the failure itself: every planned series as
    // failed, then the failure message.
    for (const audit_series_t& s : participants.series) auditSeriesFailed(s.seriesUid);
    auditFailure(true, "nothing started: the transfer could not be recorded (" + problem + ")");
    pagef(page, "<p class=\"summary failed\">Nothing started: the transfer could not be recorded (%s).</p>\n",
          problem.c_str());
    return {};
  }
  // The request gives up its own record only once the job exists on disk.
  auditHandOver();
  const bool started = startJobWorker(id, lockFd);
  allowTermination();
  if (!started) {
    // No worker will run, so the job is marked Failed with nothing sent, and its outcome record is
    // written here.
    writeJobState(id, JobState::Failed, {{"total", std::to_string(plan.itemCount())},
                                         {"sent", "0"},
                                         {"failed", "0"},
                                         {"remaining", std::to_string(plan.itemCount())},
                                         {"end", jobTimeText(time(nullptr))},
                                         {"reason", "the worker could not be started"}});
    pagef(page, "<p class=\"summary failed\">Nothing started: the worker of job %s could not be started.</p>\n",
          id.c_str());
    std::string why;
    if (!writeJobOutcomeRecord(id, description, plan, "the worker could not be started", why))
      pagef(page, "<p class=\"failed\">The audit record of this action could not be written: %s.</p>\n", why.c_str());
    return {};
  }
  writeJobLine(page, id);
  // Termination is allowed again by now, so a client that leaves ends only this copy loop.
  followJob(page, id);
  return id;
}

void followJob(FILE* page, const std::string& id) {
  int fd = gwOpen(jobFile(id, "output").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // Woken when the worker writes; the timeout covers a worker that dies
  // without a word.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // If no watch is added, poll sees no events and each wait runs its 500 ms timeout.
  if (watch >= 0) inotify_add_watch(watch, hostPath(jobFile(id, "output")).c_str(), IN_MODIFY | IN_CLOSE_WRITE);
  off_t offset = 0;
  fflush(page);
  while (true) {
    copyNewOutput(page, fd, &offset);
    if (!stillRunning(id)) break;
    if (watch >= 0) {
      pollfd entry{watch, POLLIN, 0};
      // Events only wake the loop. They are drained from the nonblocking descriptor until read
      // fails, and the output itself is read from offset.
      if (poll(&entry, 1, 500) > 0) {
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
      }
    } else {
      // Without inotify the output is checked every 50 ms.
      usleep(50 * 1000);
    }
  }
  // A last copy picks up output written between the previous copy and the job leaving the running
  // state.
  copyNewOutput(page, fd, &offset);
  if (watch >= 0) close(watch);
  close(fd);
}
