// job_worker.cpp: the detached process that runs one transfer job (see
// job_worker.h).
#include "jobs/job_worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "actions/actions.h"
#include "actions/export_run.h"
#include "actions/send_batch.h"
#include "actions/series_walk.h"
#include "archive/index_record.h"
#include "host/files.h"
#include "host/paths.h"
#include "html/page.h"
#include "jobs/job_audit.h"
#include "jobs/job_record.h"
#include "jobs/job_send.h"
#include "pages/trace.h"
#include "testcenter/test_center.h"

namespace {

using Clock = std::chrono::steady_clock;

// Page lines written after each series; the failure forms are printf formats that take the failed
// and the total count.
constexpr const char* kSendCompletion = "<p>Series send completed</p>\n";
constexpr const char* kSendFailure = "<p class=\"failed\">Series send failed: %d of %d images not sent</p>\n";
constexpr const char* kCopyCompletion = "<p>Series copy completed</p>\n";
constexpr const char* kCopyFailure = "<p class=\"failed\">Series copy failed: %d of %d files not copied</p>\n";

// The state is written at most this often while images pass (and always at
// the end of a series and of the job).
constexpr auto kStateInterval = std::chrono::milliseconds(250);

// Builds the image tag that ExportRun works on from a plan item, with its path and UID copied in
// bounded form.
db_image_tag imageOf(const plan_item_t& item) {
  db_image_tag image{};
  copyTextBounded(image.file_path, item.file.c_str());
  copyTextBounded(image.instance_key, item.uid.c_str());
  return image;
}

// True when descriptor 3 is an open description of the job's lock file.
bool inheritedLock(const std::string& id) {
  // Inode and device must both match the lock file's, so an inherited descriptor 3 that is some
  // other file does not count.
  struct stat held{}, lock{};
  return fstat(3, &held) == 0 && gwStat(jobFile(id, "lock").c_str(), &lock) == 0 && held.st_ino == lock.st_ino &&
         held.st_dev == lock.st_dev;
}

// Reads the job and its plan, opens output and log, and walks the plan entries in order; every
// outcome goes through record, which counts it and writes the state at a throttled rate.
class Worker {
 public:
  Worker(std::string id) : id_(std::move(id)) {}
  int run();

 private:
  void runSeries(const plan_entry_t& entry);
  void runSendPerImage(const std::vector<plan_item_t>& items, int& failed);
  void runSendInCalls(const std::vector<plan_item_t>& items, int& failed);
  void runExport(ExportRun& run, const std::vector<plan_item_t>& items, int& failed);
  void runTestCenterSend(const plan_entry_t& entry);
  // An image not tried: the receiver already failed the job's way, or a
  // cancel came. Writes its line and records it.
  void notSent(const plan_item_t& item, int index, const std::string& reason);
  // Appends one log line under the current series, counts it as sent or failed, and may save the
  // state.
  void record(const char* outcome, int item, const plan_item_t& image, const std::string& reason);
  void progress(const std::string& waiting = "");
  void saveState(JobState state, bool now);
  // The job's audit outcome record (note: a cancel, a failure of its own),
  // then its final state.
  void endJob(JobState final, const std::string& note);
  bool cancelRequested();

  std::string id_;
  job_fields_t job_;
  job_plan_t plan_;
  std::string kind_, what_, target_, command_;
  int timeout_ = 30;
  FILE* out_ = nullptr;
  int log_ = -1;
  ActionTally tally_;
  long long total_ = 0, sent_ = 0, failed_ = 0;
  int series_ = 0, seriesTotal_ = 0;
  std::string start_;
  // Once set, every remaining image of the job is written as notsent with this reason instead of
  // being tried.
  std::string stopReason_;  // the receiver refused, rejected or did not answer
  bool cancelled_ = false;
  long long cancelledImages_ = 0;
  // The default is the clock's epoch, so the first throttled save already passes.
  Clock::time_point lastState_{};
  // Starts at -1 so the first progress call always writes its marker.
  long long markedDone_ = -1;
  int markedSeries_ = -1;
  // The test center's counts.
  size_t sends_ = 0;
  std::vector<std::string> sendFailures_;
  int queued_ = 0;
};

void Worker::record(const char* outcome, int item, const plan_item_t& image, const std::string& reason) {
  // series_ is increased before a series' images run, so the log stores its position counting from
  // 0.
  log_line_t line{jobTimeText(time(nullptr)), outcome, series_ - 1, item, image.uid, image.file, reason};
  std::string text = formatLogLine(line);
  // One write per line with O_APPEND: a line is in the log whole or not at all.
  if (write(log_, text.data(), text.size()) < 0) {
  }
  (line.confirmed() ? sent_ : failed_)++;
  saveState(JobState::Running, false);
}

void Worker::progress(const std::string& waiting) {
  // A marker equal to the last one tells nothing new.
  const long long done = sent_ + failed_;
  // A waiting notice is always written, even when the counts have not changed.
  if (waiting.empty() && done == markedDone_ && series_ == markedSeries_) return;
  markedDone_ = done;
  markedSeries_ = series_;
  std::string label = "Series " + std::to_string(series_) + " of " + std::to_string(seriesTotal_) + " \xC2\xB7 " +
                      std::to_string(sent_ + failed_) + " of " + std::to_string(total_) + " images \xC2\xB7 " +
                      target_;
  if (!waiting.empty()) label += " \xC2\xB7 " + waiting;
  // A hidden marker that the page following the output reads for its progress display.
  pagef(out_,
        "<span class=\"progress\" data-done=\"%lld\" data-total=\"%lld\" data-unit=\"image\" data-label=\"%s\" "
        "hidden></span>\n",
        sent_ + failed_, total_, label.c_str());
  fflush(out_);
}

void Worker::saveState(JobState state, bool now) {
  Clock::time_point at = Clock::now();
  // Saves are throttled: for example, two records 100 ms apart save only once. Callers pass now
  // for series ends and the final state.
  if (!now && at - lastState_ < kStateInterval) return;
  lastState_ = at;
  job_fields_t fields{{"kind", kind_},
                      {"total", std::to_string(total_)},
                      {"sent", std::to_string(sent_)},
                      {"failed", std::to_string(failed_)},
                      {"remaining", std::to_string(std::max(0LL, total_ - sent_ - failed_))},
                      {"series", std::to_string(series_)},
                      {"series_total", std::to_string(seriesTotal_)},
                      {"start", start_},
                      {"pid", std::to_string(getpid())}};
  // Only a final state carries an end time.
  if (state != JobState::Running) fields.emplace_back("end", jobTimeText(time(nullptr)));
  if (!stopReason_.empty()) fields.emplace_back("reason", stopReason_);
  writeJobState(id_, state, fields);
}

bool Worker::cancelRequested() {
  // Latched: once the cancel file is seen, it is not checked again.
  if (!cancelled_ && gwExists(jobFile(id_, "cancel").c_str())) cancelled_ = true;
  return cancelled_;
}

void Worker::notSent(const plan_item_t& item, int index, const std::string& reason) {
  pagef(out_, "<span class=\"failed\">Image %s not sent: %s</span><br>\n", item.file.c_str(), reason.c_str());
  record("notsent", index, item, reason);
}

void Worker::runSendPerImage(const std::vector<plan_item_t>& items, int& failed) {
  for (size_t i = 0; i < items.size(); ++i) {
    const plan_item_t& item = items[i];
    // Images after a cancel get no line at all; runSeries counts them as not done.
    if (cancelRequested()) return;
    if (!stopReason_.empty()) {
      notSent(item, static_cast<int>(i), stopReason_);
      ++failed;
      continue;
    }
    std::string commandLine = command_ + " " + quoteArgument(item.file);
    // A line over the built-text limit is never run; the image is recorded as failed.
    if (commandLine.size() > MAX_BUILT_TEXT) {
      pagef(out_, "<span class=\"failed\">Send command line for %s is too long</span><br>\n", item.file.c_str());
      record("failed", static_cast<int>(i), item, "send command line too long");
      ++failed;
      progress();
      continue;
    }
    pagef(out_, "Send command %s<br>\n", commandLine.c_str());
    fflush(out_);
    // The page shows the gateway path quoted, but the call gets the host path as a separate
    // argument.
    send_call_t call = runSendCall(command_, {hostPath(item.file)}, timeout_, nullptr, [&] {
      progress("waiting for " + target_ + " to answer, gives up after " + std::to_string(timeout_) + " s");
    });
    if (!call.outcome.started) {
      pagef(out_, "can't invoke %s\n", commandLine.c_str());
      record("failed", static_cast<int>(i), item, "the send command could not be started");
      ++failed;
    } else if (!call.outcome.succeeded()) {
      send_reason_t reason = failureReason(call, timeout_);
      std::string ended = describeOutcome(call.outcome);
      if (!reason.text.empty()) ended += ": " + reason.text;
      pagef(out_, "<span class=\"failed\">Image %s not sent: %s ended with %s</span><br>\n", item.file.c_str(),
            commandLine.c_str(), ended.c_str());
      record("failed", static_cast<int>(i), item, reason.text.empty() ? describeOutcome(call.outcome) : reason.text);
      // A receiver found down stops the tries for the rest of this series and for every later one.
      if (reason.receiverDown) stopReason_ = reason.text;
      ++failed;
    } else {
      record("sent", static_cast<int>(i), item, "");
    }
    progress();
  }
}

void Worker::runSendInCalls(const std::vector<plan_item_t>& items, int& failed) {
  std::vector<std::string> hostPaths;
  // emplace keeps the first position when two items map to the same host path.
  std::unordered_map<std::string, size_t> indexOf;
  for (const plan_item_t& item : items) {
    hostPaths.push_back(hostPath(item.file));
    indexOf.emplace(hostPaths.back(), hostPaths.size() - 1);
  }
  // Each call is a list of item positions; the page line below shows the first and last of them as
  // a 1-based range.
  std::vector<std::vector<size_t>> calls = planSendCalls(hostPaths, sendArgumentSpace(command_));
  for (size_t c = 0; c < calls.size(); ++c) {
    const std::vector<size_t>& call = calls[c];
    if (cancelRequested()) return;
    if (!stopReason_.empty()) {
      for (size_t i : call) notSent(items[i], static_cast<int>(i), stopReason_);
      failed += static_cast<int>(call.size());
      progress();
      continue;
    }
    pagef(out_, "Send command %s with images %zu to %zu of %zu (call %zu of %zu)<br>\n", command_.c_str(),
          call.front() + 1, call.back() + 1, items.size(), c + 1, calls.size());
    fflush(out_);
    std::vector<std::string> arguments;
    for (size_t i : call) arguments.push_back(hostPaths[i]);
    StoreReport report;
    // Marks items confirmed by the sender's own per-image report during this call.
    std::vector<bool> done(items.size(), false);
    send_call_t result = runSendCall(
        command_, arguments, timeout_,
        [&](const std::string& line) {
          report.addLine(line);
          const std::string& stored = report.justStored();
          if (!stored.empty()) {
            auto it = indexOf.find(stored);
            // A repeated report for the same image is ignored, so it is logged and counted only
            // once.
            if (it != indexOf.end() && !done[it->second]) {
              done[it->second] = true;
              pagef(out_, "Sent %s<br>\n", items[it->second].file.c_str());
              record("sent", static_cast<int>(it->second), items[it->second], "");
              progress();
            }
          } else if (line.rfind("E: ", 0) == 0 || line.rfind("F: ", 0) == 0) {
            pagef(out_, "%s<br>\n", line.c_str());
            fflush(out_);
          }
        },
        [&] { progress("waiting for " + target_ + " to answer, gives up after " + std::to_string(timeout_) + " s"); });
    if (!result.outcome.started) pagef(out_, "can't invoke %s\n", command_.c_str());
    send_reason_t reason = failureReason(result, timeout_);
    for (size_t i : call) {
      // The sender's own report decides where it gave one; else its exit status.
      if (done[i]) continue;
      // Unconfirmed items count as sent only when the sender reported no image at all and exited
      // with success; if it reported some, the unreported ones fail even on success.
      if (!report.reported() && result.outcome.succeeded()) {
        record("sent", static_cast<int>(i), items[i], "");
        continue;
      }
      ++failed;
      std::string ended = describeOutcome(result.outcome);
      if (!reason.text.empty()) ended += ": " + reason.text;
      pagef(out_, "<span class=\"failed\">Image %s not sent: %s ended with %s</span><br>\n", items[i].file.c_str(),
            command_.c_str(), ended.c_str());
      record("failed", static_cast<int>(i), items[i],
             reason.text.empty() ? describeOutcome(result.outcome) : reason.text);
    }
    // A successful exit never marks the receiver as down, whatever the error lines say.
    if (reason.receiverDown && !result.outcome.succeeded()) stopReason_ = reason.text;
    progress();
  }
}

void Worker::runExport(ExportRun& run, const std::vector<plan_item_t>& items, int& failed) {
  // This action value makes exportImage run with its directory flag set.
  const bool directory = fieldValue(job_, "action") == "qrycddata";
  for (size_t i = 0; i < items.size(); ++i) {
    // Unlike the send paths, a cancel here leaves the loop at once; the outcome is the same.
    if (cancelRequested()) break;
    db_image_tag image = imageOf(items[i]);
    if (run.exportImage(out_, image, directory)) {
      // A file already at the destination is logged as present, not copied.
      record(run.lastWasThere ? "present" : "copied", static_cast<int>(i), items[i], "");
    } else {
      record("failed", static_cast<int>(i), items[i], "not copied into " + command_);
      ++failed;
    }
    progress();
  }
}

// Runs one series and writes its line: completed only when every image was handled and none
// failed.
void Worker::runSeries(const plan_entry_t& entry) {
  ++series_;
  progress();
  int failed = 0;
  // Kept to count the outcomes of this series alone.
  const long long before = sent_ + failed_;
  // One export run per series, as the Export action had: its directory
  // listed once, the files found there counted after the series' line.
  std::unique_ptr<ExportRun> exportRun;
  if (kind_ == "export") {
    exportRun = std::make_unique<ExportRun>(command_);
    runExport(*exportRun, entry.items, failed);
  }
  else if (fieldValue(job_, "takes_files") == "yes")
    runSendInCalls(entry.items, failed);
  else
    runSendPerImage(entry.items, failed);
  progress();
  // For example, a cancel after 4 of 10 images gives handled 4, and 6 go to cancelledImages_.
  const long long handled = sent_ + failed_ - before;
  if (cancelled_) {
    // The images not reached stay out of the log: a retry sends them.
    cancelledImages_ += static_cast<long long>(entry.items.size()) - handled;
    // A series the cancel reached before its first image gets no line and no tally.
    if (handled == 0) return;
  }
  const int count = static_cast<int>(entry.items.size());
  const bool send = kind_ != "export";
  tally_.images += handled;
  tally_.failedImages += failed;
  // A series cut short by a cancel gets the failure line, even when none of its images failed.
  if (failed == 0 && handled == count) {
    ++tally_.seriesDone;
    pageWriteHtml(out_, send ? kSendCompletion : kCopyCompletion);
  } else {
    char counts[64];
    snprintf(counts, sizeof counts, ": %d of %d images failed", failed, count);
    tally_.fail(entry.text + counts);
    pagef(out_, send ? kSendFailure : kCopyFailure, failed, count);
  }
  if (exportRun) {
    // Files found in place were not copied now: the summary says so apart.
    tally_.keptImages += exportRun->alreadyThere;
    exportRun->writeAlreadyThere(out_);
  }
  fflush(out_);
  // Forced, so the state is current at every series end whatever the throttle says.
  saveState(JobState::Running, true);
}

// One test-center send: series_ counts sends so their log lines have positions, and the item's
// file names the use case while its uid names the receiver.
void Worker::runTestCenterSend(const plan_entry_t& entry) {
  ++series_;
  const plan_item_t& item = entry.items.front();  // file: the use case, uid: the receiver
  ++sends_;
  // A cancelled send is counted as not done but gets no log line.
  if (cancelRequested()) {
    ++cancelledImages_;
    return;
  }
  if (entry.extra.empty()) {
    pagef(out_, "Receiver %s has no SendCommand; %s not sent to it<br>\n", item.uid.c_str(), item.file.c_str());
    sendFailures_.push_back(item.file + " to " + item.uid + ": the receiver has no SendCommand");
    record("failed", 0, item, "the receiver has no SendCommand");
  } else {
    pagef(out_, "Send %s to %s<br>\n", item.file.c_str(), entry.extra.c_str());
    bool addedJob = false;
    send_run_t run = runUseCase(out_, item.file.c_str(), entry.extra.c_str(), &addedJob);
    // The use case reported that it added a job; the run summary reports the count of these.
    if (addedJob) ++queued_;
    if (run.succeeded()) {
      record("sent", 0, item, "");
    } else {
      std::string why = !run.started   ? std::string("the send command could not be started")
                        : run.aborted ? std::string("the receiver aborted the association")
                                      : "ended with " + describeOutcome(run.outcome);
      sendFailures_.push_back(item.file + " to " + item.uid + ": " + why);
      record("failed", 0, item, why);
    }
  }
  pagef(out_, "<span class=\"progress\" data-done=\"%lld\" data-total=\"%lld\" data-unit=\"send\" hidden></span>\n",
        sent_ + failed_, total_);
  fflush(out_);
}

int Worker::run() {
  job_ = readJobFields(id_, "job");
  plan_ = readJobPlan(id_);
  kind_ = fieldValue(job_, "kind");
  what_ = fieldValue(job_, "what");
  target_ = fieldValue(job_, "target");
  // For export jobs command_ holds the export directory rather than a command.
  command_ = kind_ == "export" ? fieldValue(job_, "export_path") : fieldValue(job_, "command");
  // A job with no positive timeout falls back to QX_SEND_TIMEOUT or its default.
  timeout_ = static_cast<int>(fieldNumber(job_, "timeout"));
  if (timeout_ <= 0) timeout_ = sendTimeoutSeconds();
  traceFlags = static_cast<int>(fieldNumber(job_, "trace"));
  total_ = plan_.itemCount();
  seriesTotal_ = plan_.seriesCount();
  start_ = jobTimeText(time(nullptr));

  int outFd = gwOpen(jobFile(id_, "output").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  log_ = gwOpen(jobFile(id_, "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  out_ = outFd >= 0 ? fdopen(outFd, "a") : nullptr;
  // endJob still writes the audit record and the final state; it writes nothing to the page when
  // out_ is null.
  if (!out_ || log_ < 0) {
    endJob(JobState::Failed, "the job's files could not be opened");
    return 1;
  }
  // Before the first image moves: a long transfer shows in the audit log
  // while it runs, and one the log cannot take does not run.
  std::string why;
  // The begin record must exist before any image moves; if it cannot be written, the job fails
  // with nothing sent.
  if (!writeJobBeginRecord(job_, why)) {
    pagef(out_,
          "<p class=\"summary failed\">Nothing %s: %s. Every transfer is recorded in the audit log before it "
          "starts.</p>\n",
          kind_ == "export" ? "copied" : "sent", why.c_str());
    fflush(out_);
    stopReason_ = "not started: the audit log cannot be written";
    endJob(JobState::Failed, stopReason_);
    fclose(out_);
    close(log_);
    return 1;
  }
  saveState(JobState::Running, true);
  const bool testCenter = kind_ == "testcenter";
  if (testCenter)
    pagef(out_, "<span class=\"progress\" data-done=\"0\" data-total=\"%lld\" data-unit=\"send\" hidden></span>\n",
          total_);
  // Once cancelled, the remaining Series and Send entries only add their items to the not-done
  // count, and Text entries are skipped.
  for (const plan_entry_t& entry : plan_.entries) {
    if (cancelled_) {
      if (entry.kind == plan_entry_t::Series || entry.kind == plan_entry_t::Send)
        cancelledImages_ += static_cast<long long>(entry.items.size());
      continue;
    }
    switch (entry.kind) {
      case plan_entry_t::Text:
        pageWriteHtml(out_, entry.text);
        break;
      case plan_entry_t::Failure:
        tally_.fail(entry.text);
        break;
      case plan_entry_t::Series:
        runSeries(entry);
        break;
      case plan_entry_t::Send:
        runTestCenterSend(entry);
        break;
    }
  }
  if (cancelled_) {
    pagef(out_, "<p class=\"message\">Cancelled: the job stopped after its current image; %lld %s not %s.</p>\n",
          cancelledImages_, testCenter ? "sends were" : "images were", kind_ == "export" ? "copied" : "sent");
    tally_.fail("Cancelled: " + std::to_string(cancelledImages_) + (testCenter ? " sends" : " images") +
                " not done");
    // Only the test-center summary reads this; for other kinds the state is Cancelled anyway.
    sendFailures_.push_back("Cancelled: " + std::to_string(cancelledImages_) + " sends not done");
  }
  if (testCenter)
    writeRunSummary(out_, sends_, sendFailures_, queued_);
  else
    writeActionSummary(out_, what_.c_str(), tally_);
  fflush(out_);
  // Cancelled wins; otherwise any failed image, tally failure or send failure makes the job
  // Failed.
  JobState final = cancelled_ ? JobState::Cancelled
                   : (failed_ > 0 || !tally_.failures.empty() || !sendFailures_.empty()) ? JobState::Failed
                                                                                        : JobState::Completed;
  endJob(final, cancelled_ ? "cancelled: " + std::to_string(cancelledImages_) +
                                 (testCenter ? " sends" : " images") + " not done"
                           : std::string());
  fclose(out_);
  close(log_);
  // The exit status is 0 only for Completed.
  return final == JobState::Completed ? 0 : 1;
}

void Worker::endJob(JobState final, const std::string& note) {
  // The record goes before the last state: a page that follows the job
  // until its end finds the record written.
  std::string why;
  // A failed record is reported on the page, and the job still ends with its state.
  if (!writeJobOutcomeRecord(id_, job_, plan_, note, why) && out_) {
    pagef(out_, "<p class=\"failed\">The audit record of this transfer could not be written: %s.</p>\n", why.c_str());
    fflush(out_);
  }
  // Jobs whose worker died before its record are recorded by the next one.
  auditEndedJobs();
  saveState(final, true);
}

}  // namespace

// Exit status 2 means the text is not a job id; 3 means the lock could not be taken.
int runJobWorker(const std::string& id) {
  if (!isJobId(id)) return 2;
  // The lock comes from the request as descriptor 3, held already; a worker
  // started otherwise takes it itself, and only when no other holds it.
  if (!(inheritedLock(id) && flock(3, LOCK_EX | LOCK_NB) == 0)) {
    // LOCK_NB makes this return at once while another worker holds the lock; the descriptor stays
    // open for the rest of the process, so the lock is held that long.
    int fd = gwOpen(jobFile(id, "lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
  }
  Worker worker(id);
  return worker.run();
}
