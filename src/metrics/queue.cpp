// queue.cpp: work that waits or ran outside a request: the gateway's send
// queue and the console's transfer jobs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "host/files.h"
#include "host/paths.h"
#include "metrics/collectors.h"
#include "pages/gateway.h"
#include "testcenter/test_center.h"
#include "toolkit/filelist.h"

namespace {

// The states a transfer job's "state" file names in its first word.
const char* const kJobStates[] = {"running", "completed", "failed", "interrupted", "cancelled"};

double modificationSeconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// The first word of a job's state file, or "" when it cannot be read.
std::string firstWord(const std::string& gatewayPath) {
  FILE* file = gwFopen(gatewayPath.c_str(), "r");
  if (!file) return "";
  char line[64] = "";
  if (!fgets(line, sizeof line, file)) line[0] = '\0';
  fclose(file);
  std::string word = line;
  size_t start = word.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = word.find_first_of(" \t\r\n", start);
  return word.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// True while a worker holds the job's lock (flock, released by the kernel
// when the worker dies). Asked with a shared lock that is given back at
// once, so a running worker's own exclusive lock is never disturbed.
bool lockHeld(const std::string& gatewayPath) {
  int fd = gwOpen(gatewayPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);  // also gives back a lock taken just now
  return held;
}

}  // namespace

void addSendQueueMetrics(Exposition& out, time_t now) {
  std::vector<std::string> names = queueJobNames();
  double oldest = 0;
  for (const std::string& name : names) {
    struct stat st;
    std::string path = std::string(QUEUE_DIRECTORY) + "\\" + name;
    if (gwStat(path.c_str(), &st) != 0) continue;
    oldest = std::max(oldest, static_cast<double>(now) - modificationSeconds(st));
  }
  out.family("qxportal_send_queue_jobs", Exposition::Type::Gauge,
             "Jobs waiting in the gateway's queue (sends a receiver aborted; the Queue page lists them).");
  out.sample("qxportal_send_queue_jobs", static_cast<double>(names.size()));
  out.family("qxportal_send_queue_oldest_job_age_seconds", Exposition::Type::Gauge,
             "How long the oldest job of the queue has waited (since its file was written); 0 when none waits.");
  out.sample("qxportal_send_queue_oldest_job_age_seconds", std::max(0.0, oldest));
}

void addTransferJobMetrics(Exposition& out, time_t now) {
  std::string jobsDirectory = gatewayRoot() + "\\work\\jobs";
  if (!gwIsDirectory(jobsDirectory.c_str())) return;
  std::map<std::string, int> counts;
  for (const char* state : kJobStates) counts[state] = 0;
  int unknown = 0;
  double oldestFailed = 0;
  FileList jobs;
  jobs.load(jobsDirectory.c_str());
  for (int i = 0; i < jobs.size(); ++i) {
    std::string job = jobs.getFile(i);
    if (!gwIsDirectory(job.c_str())) continue;
    std::string statePath = job + "\\state";
    std::string state = firstWord(statePath);
    // A worker that died leaves "running" behind; its lock tells.
    if (state == "running" && !lockHeld(job + "\\lock")) state = "interrupted";
    auto known = counts.find(state);
    if (known == counts.end()) {
      ++unknown;
      continue;
    }
    ++known->second;
    struct stat st;
    if (state == "failed" && gwStat(statePath.c_str(), &st) == 0)
      oldestFailed = std::max(oldestFailed, static_cast<double>(now) - modificationSeconds(st));
  }
  out.family("qxportal_transfer_jobs", Exposition::Type::Gauge,
             "Transfer jobs (Send, Export, test-center runs) by state; \"interrupted\" also counts running jobs "
             "whose worker is gone. \"unknown\": a state file that cannot be read or names no known state.");
  for (const auto& [state, count] : counts) out.sample("qxportal_transfer_jobs", {{"state", state}}, count);
  if (unknown > 0) out.sample("qxportal_transfer_jobs", {{"state", "unknown"}}, unknown);
  out.family("qxportal_transfer_oldest_failed_job_age_seconds", Exposition::Type::Gauge,
             "How long ago the oldest failed transfer job failed (its state file's time); 0 when none failed.");
  out.sample("qxportal_transfer_oldest_failed_job_age_seconds", std::max(0.0, oldestFailed));
}
