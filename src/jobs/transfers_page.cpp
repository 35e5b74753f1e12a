// transfers_page.cpp: the Transfers page, a job's page, Retry failed and
// Cancel (see transfers_page.h).
#include "jobs/transfers_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"
#include "html/page.h"
#include "jobs/job_audit.h"
#include "jobs/job_follower.h"
#include "jobs/job_record.h"

namespace {

// Reads the whole file in 64 KiB chunks and stops once the text has reached limit. The limit is
// checked only before each chunk, so the result can run up to one chunk past it. With limit 64, a
// single read may already return up to 65536 bytes. A file that cannot be opened gives an empty
// result.
std::string readText(const std::string& gatewayPath, size_t limit) {
  std::string text;
  if (FILE* file = gwFopen(gatewayPath.c_str(), "r")) {
    char buffer[65536];
    size_t n;
    while (text.size() < limit && (n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    fclose(file);
  }
  return text;
}

// The plan has no size limit. A plan file that cannot be opened reaches parsePlan as an empty
// text.
job_plan_t readPlan(const std::string& id) { return parsePlan(readText(jobFile(id, "plan"), SIZE_MAX)); }

// The job named by the request, or "" after writing why there is none.
std::string requestedJob(FILE* page, const char* text) {
  // A null text becomes an empty id, so the refusal below can still print it.
  std::string id = text ? text : "";
  if (!isJobId(id)) {
    pagef(page, "<p class=\"message\">Refused: '%s' is not the name of a transfer job.</p>\n", id.c_str());
    return {};
  }
  // A well-formed id must also name an existing directory under the jobs directory. A job whose
  // directory is gone gets the retention message instead.
  if (!gwIsDirectory((jobsDirectory() + "\\" + id).c_str())) {
    pagef(page, "<p class=\"message\">There is no transfer job %s (the history keeps jobs for %d days).</p>\n",
          id.c_str(), jobHistoryDays());
    return {};
  }
  return id;
}

// Only the kind "export" is "copied"; every other kind, test-center runs included, is "sent".
const char* doneWord(const std::string& kind) { return kind == "export" ? "copied" : "sent"; }
// Any kind other than "export" or "testcenter" is shown as "Send".
const char* kindName(const std::string& kind) {
  return kind == "export" ? "Export" : kind == "testcenter" ? "Test center run" : "Send";
}

// A small form posting one job's id to one action.
void writeJobButton(FILE* page, const char* action, const std::string& id, const char* label, const char* css) {
  // kv1 carries the action and kv2 the job id, the same pair the page links use for "transfers".
  pagef(page,
        "<form class=\"inline\" method=\"post\" action=\"qxportal.exe\"><input type=\"hidden\" name=\"kv1\" "
        "value=\"%s\"><input type=\"hidden\" name=\"kv2\" value=\"%s\"><button type=\"submit\" class=\"%s\">%s"
        "</button></form>\n",
        action, id.c_str(), css, label);
}

// The outcome of the job in one line, its failures by reason under it.
void writeOutcome(FILE* page, const job_fields_t& job, const job_status_t& status,
                  const std::vector<log_line_t>& log) {
  const std::string kind = fieldValue(job, "kind");
  const std::string target = fieldValue(job, "target");
  // The summary's CSS class is "ok" only for Completed and "running" only for Running. Every other
  // state, Interrupted included, gets "failed".
  const char* word = jobStateWord(status.state);
  const bool ok = status.state == JobState::Completed;
  const bool running = status.state == JobState::Running;
  pagef(page, "<div class=\"summary %s\"><p>%s %s: %lld of %lld %s %s to %s, %lld failed, %lld remaining.</p>\n",
        ok ? "ok" : running ? "running" : "failed", kindName(kind), word, status.sent, status.total,
        kind == "testcenter" ? "sends" : "images", doneWord(kind), target.c_str(), status.failed, status.remaining);
  if (status.state == JobState::Interrupted)
    pagef(page, "<p>The worker ended before the job did; every outcome up to then is kept. <em>Retry failed</em> "
                "sends what was not confirmed.</p>\n");
  // Each unconfirmed log line is counted once under its reason, and an empty reason is counted as
  // "no reason given". The map sorts reasons, so two "timeout" lines and one blank one print "no
  // reason given" (1) before "timeout" (2).
  std::map<std::string, long long> byReason;
  for (const log_line_t& line : log)
    if (!line.confirmed()) ++byReason[line.reason.empty() ? "no reason given" : line.reason];
  if (!byReason.empty()) {
    pagef(page, "<ul class=\"failures\">\n");
    for (const auto& [reason, count] : byReason)
      pagef(page, "<li>%lld not %s: %s</li>\n", count, doneWord(kind), reason.c_str());
    pagef(page, "</ul>\n");
  }
  pagef(page, "</div>\n");
}

void writeJobList(FILE* page) {
  pagef(page, "<h1>Transfers</h1>\n<p class=\"lead\">Sends, exports and test-center runs, newest first; each runs "
              "on the gateway whatever becomes of the page that started it. Jobs are kept for %d days.</p>\n",
        jobHistoryDays());
  // An empty list ends the page after the lead paragraph, with no table.
  std::vector<std::string> ids = listJobIds();
  if (ids.empty()) {
    pagef(page, "<p class=\"message\">No transfer jobs yet.</p>\n");
    return;
  }
  pagef(page,
        "<div class=\"table-wrap\"><table class=\"transfers\">\n<thead><tr><th>Job</th><th>Kind</th><th>Target</th>"
        "<th>State</th><th>Sent or copied</th><th>Failed</th><th>Remaining</th><th>Who</th><th>Start</th>"
        "<th>End</th></tr></thead>\n<tbody>\n");
  for (const std::string& id : ids) {
    // Each row reads that job's description and status files afresh, so the list costs two file
    // reads per kept job.
    job_fields_t job = readJobFields(id, "job");
    job_status_t status = readJobStatus(id);
    std::string user = fieldValue(job, "user");
    // The state word serves both as the cell's CSS class and as its text. A missing user or end
    // shows as "-".
    pagef(page,
          "<tr><td class=\"mono\"><a href=\"%s\">%s</a></td><td>%s</td><td class=\"mono\">%s</td>"
          "<td class=\"state %s\">%s</td><td>%lld</td><td>%lld</td><td>%lld</td><td>%s</td><td>%s</td><td>%s</td></tr>\n",
          programLink({{"kv1", "transfers"}, {"kv2", id}}).c_str(), id.c_str(), fieldValue(job, "kind").c_str(),
          fieldValue(job, "target").c_str(), jobStateWord(status.state), jobStateWord(status.state), status.sent,
          status.failed, status.remaining, user.empty() ? "-" : user.c_str(), status.start.c_str(),
          status.end.empty() ? "-" : status.end.c_str());
  }
  pagef(page, "</tbody></table></div>\n<p class=\"lead\">%zu jobs.</p>\n", ids.size());
}

// Per series: its counts, and per image the outcome with the reason.
void writeSeriesOutcomes(FILE* page, const job_plan_t& plan, const std::vector<log_line_t>& log) {
  // Keys are (series position, item position). A later log line for the same image overwrites an
  // earlier one, so the last logged outcome of each image is shown.
  std::map<std::pair<int, int>, const log_line_t*> outcome;
  for (const log_line_t& line : log) outcome[{line.series, line.item}] = &line;
  pagef(page, "<h2>Series</h2>\n");
  // Only Series and Send entries get a position, the same numbering unconfirmedPlan uses, so log
  // keys and plan entries line up.
  int series = 0;
  for (const plan_entry_t& entry : plan.entries) {
    if (entry.kind != plan_entry_t::Series && entry.kind != plan_entry_t::Send) continue;
    long long done = 0, failed = 0;
    for (size_t i = 0; i < entry.items.size(); ++i) {
      auto it = outcome.find({series, static_cast<int>(i)});
      // An image with no log line is counted neither done nor failed; it is left in remaining.
      if (it != outcome.end()) (it->second->confirmed() ? done : failed)++;
    }
    // Example: 10 images, 6 confirmed and 1 not confirmed give 3 remaining.
    long long remaining = static_cast<long long>(entry.items.size()) - done - failed;
    // A Send entry is labelled from its first item, as "file to uid", so it must hold at least one
    // item.
    std::string label = entry.kind == plan_entry_t::Send ? entry.items[0].file + " to " + entry.items[0].uid
                                                         : entry.text;
    // A series with any failure is rendered already expanded.
    pagef(page, "<details class=\"series\"%s><summary>%s: %lld done, %lld failed, %lld remaining</summary>\n<ul>\n",
          failed > 0 ? " open" : "", label.c_str(), done, failed, remaining);
    for (size_t i = 0; i < entry.items.size(); ++i) {
      auto it = outcome.find({series, static_cast<int>(i)});
      const log_line_t* line = it == outcome.end() ? nullptr : it->second;
      // "notsent" is shown as "not sent"; any other logged outcome is shown as logged, and an
      // unlogged image as "not done".
      std::string what = !line ? "not done" : line->outcome == "notsent" ? "not sent" : line->outcome;
      if (line && !line->reason.empty()) what += ": " + line->reason;
      // Only an image whose logged outcome is unconfirmed gets the "failed" class. An unlogged
      // image is unmarked.
      pagef(page, "<li class=\"%s\"><span class=\"mono\">%s</span> %s</li>\n",
            line && !line->confirmed() ? "failed" : "", entry.items[i].file.c_str(), what.c_str());
    }
    pagef(page, "</ul></details>\n");
    ++series;
  }
}

// The page reads the description, status and log once. The same log feeds both the summary and the
// per-series lists, so they agree.
void writeJobPage(FILE* page, const std::string& id) {
  job_fields_t job = readJobFields(id, "job");
  job_status_t status = readJobStatus(id);
  std::vector<log_line_t> log = readJobLog(id);
  pagef(page, "<h1>Transfer job %s</h1>\n", id.c_str());
  writeOutcome(page, job, status, log);
  pagef(page, "<div class=\"actions\">\n");
  // A running job offers Cancel and a reload link. A finished job offers a retry only while sent
  // is below total. A job that sent everything gets no action but the list link.
  if (status.state == JobState::Running) {
    writeJobButton(page, "jobcancel", id, "Cancel", "danger-button");
    pagef(page, "<a class=\"button\" href=\"%s\">Show the latest counts</a>\n",
          programLink({{"kv1", "transfers"}, {"kv2", id}}).c_str());
  } else if (status.sent < status.total) {
    // The "retried" mark holds the retry's id. If it is missing, empty or not yet written, the
    // Retry button is shown again. A click then meets the existing mark in retryTransferJob and is
    // refused there.
    std::string retried = readText(jobFile(id, "retried"), 64);
    if (isJobId(retried))
      pagef(page, "<p>Retried as job <a href=\"%s\">%s</a>.</p>\n",
            programLink({{"kv1", "transfers"}, {"kv2", retried}}).c_str(), retried.c_str());
    else
      writeJobButton(page, "jobretry", id, "Retry failed", "");
  }
  pagef(page, "<a class=\"button secondary\" href=\"%s\">All transfers</a>\n</div>\n",
            programLink({{"kv1", "transfers"}}).c_str());
  std::string user = fieldValue(job, "user");
  pagef(page,
        "<table class=\"job\">\n<tr><th>Kind</th><td>%s</td></tr>\n<tr><th>Target</th><td class=\"mono\">%s</td></tr>\n"
        "<tr><th>State</th><td>%s</td></tr>\n<tr><th>Who</th><td>%s</td></tr>\n<tr><th>Created</th><td>%s</td></tr>\n"
        "<tr><th>Start</th><td>%s</td></tr>\n<tr><th>End</th><td>%s</td></tr>\n",
        fieldValue(job, "kind").c_str(), fieldValue(job, "target").c_str(), jobStateWord(status.state),
        user.empty() ? "-" : user.c_str(), fieldValue(job, "created").c_str(), status.start.c_str(),
        status.end.empty() ? "-" : status.end.c_str());
  // retry_of is set by retryTransferJob, so a retry links back to the job it retried.
  std::string retryOf = fieldValue(job, "retry_of");
  if (isJobId(retryOf))
    pagef(page, "<tr><th>Retry of</th><td><a href=\"%s\">%s</a></td></tr>\n",
          programLink({{"kv1", "transfers"}, {"kv2", retryOf}}).c_str(), retryOf.c_str());
  pagef(page, "</table>\n");
  writeSeriesOutcomes(page, readPlan(id), log);
  // The lines the job's page showed, as they were written (this program's
  // own HTML, escaped when written).
  pagef(page, "<details class=\"diag\"><summary>Page lines of the job</summary>\n<div class=\"joblines\">\n");
  // The job's output is limited to 4 << 20 bytes, give or take one read chunk.
  pageWriteHtml(page, readText(jobFile(id, "output"), 4 << 20));
  pagef(page, "</div></details>\n");
}

// The images of the job that no attempt confirmed, as a plan of their own
// (each series that keeps some, with those images).
job_plan_t unconfirmedPlan(const std::string& id) {
  // Unlike writeSeriesOutcomes, any confirmed log line marks an image, even when another line for
  // it failed. An image logged "notsent" and later confirmed is therefore not retried.
  job_plan_t plan = readPlan(id);
  std::map<std::pair<int, int>, bool> confirmed;
  for (const log_line_t& line : readJobLog(id))
    if (line.confirmed()) confirmed[{line.series, line.item}] = true;
  job_plan_t retry;
  int series = 0;
  for (const plan_entry_t& entry : plan.entries) {
    if (entry.kind != plan_entry_t::Series && entry.kind != plan_entry_t::Send) continue;
    // The retry entry keeps kind, text and extra but starts with no items. Entries that are
    // neither Series nor Send are not carried into the retry plan.
    plan_entry_t kept{entry.kind, entry.text, entry.extra, {}};
    for (size_t i = 0; i < entry.items.size(); ++i)
      if (!confirmed.count({series, static_cast<int>(i)})) kept.items.push_back(entry.items[i]);
    // A series whose images were all confirmed is left out. Its position is still counted, so
    // later positions keep matching the original log.
    if (!kept.items.empty()) retry.entries.push_back(std::move(kept));
    ++series;
  }
  return retry;
}

}  // namespace

bool writeTransfersPage(FILE* page, FILE* /*tpl*/, const char* id) {
  // A null or empty id shows the list. A refused id returns false after requestedJob has written
  // why.
  if (!id || !*id) {
    writeJobList(page);
    return true;
  }
  std::string job = requestedJob(page, id);
  if (job.empty()) return false;
  writeJobPage(page, job);
  return true;
}

bool retryTransferJob(FILE* page, FILE* /*tpl*/, const char* idText) {
  std::string id = requestedJob(page, idText);
  if (id.empty()) return false;
  // The worker holds the job's lock until it ends, so a held lock means the original may still be
  // sending the same images.
  if (jobLockHeld(id)) {
    pagef(page, "<p class=\"message\">Job %s is still running: cancel it or wait for its end, then retry.</p>\n",
          id.c_str());
    return false;
  }
  job_plan_t plan = unconfirmedPlan(id);
  // An empty retry plan is not a failure: the page says so and returns true.
  if (plan.itemCount() == 0) {
    pagef(page, "<p class=\"message\">Nothing to retry: every image of job %s was confirmed.</p>\n", id.c_str());
    return true;
  }
  // One retry per job: a second click or a reload must not send the same
  // images again beside the first retry. The mark is made before anything
  // starts, exclusively.
  int mark = gwOpen(jobFile(id, "retried").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  // Any failure of the exclusive create ends here, not only an existing mark. The mark's content,
  // if it is a job id, links the earlier retry.
  if (mark < 0) {
    std::string retried = readText(jobFile(id, "retried"), 64);
    pagef(page, "<p class=\"message\">Job %s was retried already", id.c_str());
    if (isJobId(retried))
      pagef(page, " as job <a href=\"%s\">%s</a>", programLink({{"kv1", "transfers"}, {"kv2", retried}}).c_str(),
            retried.c_str());
    pagef(page, "; nothing was started.</p>\n");
    return false;
  }
  // Every path from here to the worker's start calls allowTermination: record failure, start
  // failure and success.
  deferTermination();
  job_fields_t original = readJobFields(id, "job");
  job_fields_t description = newJobDescription(fieldValue(original, "kind").c_str(),
                                                fieldValue(original, "what").c_str(), fieldValue(original, "target"));
  // Fields of the original that the new description lacks are copied over. created, user and
  // retry_of are not copied; retry_of is added next as the original's own id, so a retry of a
  // retry points to its direct parent.
  for (const auto& [key, value] : original)
    if (fieldValue(description, key.c_str()).empty() && key != "created" && key != "user" && key != "retry_of")
      description.emplace_back(key, value);
  description.emplace_back("retry_of", id);
  addRetryAuditFields(description, original, plan);
  std::string problem;
  int lockFd = -1;
  // createJob gives the new id and the held lock descriptor, or an empty id with the problem text.
  std::string retry = createJob(description, plan, &lockFd, &problem);
  // On failure the mark is removed, so the job can be retried again later.
  if (retry.empty()) {
    allowTermination();
    close(mark);
    gwUnlink(jobFile(id, "retried").c_str());
    pagef(page, "<p class=\"summary failed\">Nothing started: the retry could not be recorded (%s).</p>\n",
          problem.c_str());
    return false;
  }
  // The retry's id goes into the mark, which the job's page and a repeated retry read back.
  if (write(mark, retry.data(), retry.size()) < 0) {
  }
  close(mark);
  pagef(page, "<p class=\"lead\">Retry of job %s: %lld images not confirmed before.</p>\n", id.c_str(),
        plan.itemCount());
  const bool started = startJobWorker(retry, lockFd);
  allowTermination();
  // A worker that never started leaves its job marked Failed, with every image counted as
  // remaining and an end time, so its page does not read as running.
  if (!started) {
    writeJobState(retry, JobState::Failed, {{"total", std::to_string(plan.itemCount())},
                                            {"remaining", std::to_string(plan.itemCount())},
                                            {"end", jobTimeText(time(nullptr))}});
    pagef(page, "<p class=\"summary failed\">The worker of job %s could not be started.</p>\n", retry.c_str());
    return false;
  }
  // The new job's line is written first, then the page follows it as it runs.
  writeJobLine(page, retry);
  followJob(page, retry);
  return true;
}

bool cancelTransferJob(FILE* page, FILE* /*tpl*/, const char* idText) {
  std::string id = requestedJob(page, idText);
  if (id.empty()) return false;
  job_status_t status = readJobStatus(id);
  // The state comes from the status file. Only Running can be cancelled; every other state is
  // refused with its word.
  if (status.state != JobState::Running) {
    pagef(page, "<p class=\"message\">Job %s is not running (%s): nothing to cancel.</p>\n", id.c_str(),
          jobStateWord(status.state));
    return false;
  }
  // Recorded like every action that changes something: not done when the
  // audit log cannot take its record.
  std::string why;
  if (!auditLogWritable(why)) {
    pagef(page, "<p class=\"failed\">Not done: %s. Every such action is recorded in the audit log.</p>\n",
          why.c_str());
    return false;
  }
  audit_transfer_t record = jobCancelRecord(readJobFields(id, "job"));
  // The file is created without O_EXCL, so a second cancel of the same job finds it and succeeds
  // again. The worker checks for it between images.
  int fd = gwOpen(jobFile(id, "cancel").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    pagef(page, "<p class=\"failed\">Job %s cannot be cancelled: %s.</p>\n", id.c_str(), strerror(errno));
    // A cancel that could not be marked is still audited, as a serious failure with the error
    // text.
    record.outcome = AUDIT_SERIOUS_FAILURE;
    record.description = std::string("the cancel could not be marked: ") + strerror(errno);
    auditTransfer(record, why);
    return false;
  }
  close(fd);
  // The cancel mark already stands. A failed audit write is reported but does not undo it.
  if (!auditTransfer(record, why))
    pagef(page, "<p class=\"failed\">The audit record of this action could not be written: %s.</p>\n", why.c_str());
  pagef(page, "<p class=\"message\">Cancel asked: job <a href=\"%s\">%s</a> stops after its current image.</p>\n",
        programLink({{"kv1", "transfers"}, {"kv2", id}}).c_str(), id.c_str());
  return true;
}
