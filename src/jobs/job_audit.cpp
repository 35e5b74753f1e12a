// job_audit.cpp: the audit records of a transfer job (see job_audit.h).
#include "jobs/job_audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "cgi/request.h"
#include "host/files.h"

namespace {

// The series key at the end of a plan's series label ("... (<key>)").
std::string seriesKeyOfLabel(const std::string& label) {
  // Takes the text between the last '(' and a ')' that ends the label. For "CT chest (1.2.3)" the
  // '(' is at 9 and the length is 16, so substr(10, 5) gives "1.2.3". A label without that ending
  // gives "".
  size_t open = label.rfind('(');
  if (open == std::string::npos || label.empty() || label.back() != ')') return "";
  return label.substr(open + 1, label.size() - open - 2);
}

// Each of the four parts is escaped before the raw tabs join them, so a tab inside a patient name
// becomes %09 and cannot add a column for splitEscapedFields.
std::string seriesField(const audit_series_t& s) {
  return escapeField(s.patientId) + "\t" + escapeField(s.patientName) + "\t" + escapeField(s.studyUid) + "\t" +
         escapeField(s.seriesUid);
}

// Matches "audit" and every key starting with "audit_", which covers each key addJobAuditFields
// writes.
bool isAuditField(const std::string& key) { return key == "audit" || key.rfind("audit_", 0) == 0; }

}  // namespace

// The target-directory flag is written even when false. Targets and series add one line each, in
// their given order.
void addJobAuditFields(job_fields_t& description, const audit_transfer_t& t) {
  description.emplace_back("audit", escapeField(t.kind));
  description.emplace_back("audit_user", escapeField(t.user));
  description.emplace_back("audit_address", escapeField(t.address));
  for (const std::string& target : t.targets) description.emplace_back("audit_target", escapeField(target));
  description.emplace_back("audit_target_directory", t.targetIsDirectory ? "yes" : "no");
  for (const audit_series_t& s : t.series) description.emplace_back("audit_series", seriesField(s));
}

bool readJobAuditFields(const job_fields_t& description, audit_transfer_t& t) {
  // Reset first, so keys missing from the description leave no values from an earlier read.
  t = {};
  bool audited = false;
  for (const auto& [key, value] : description) {
    if (key == "audit") {
      audited = true;
      t.kind = unescapeField(value);
    } else if (key == "audit_user") {
      t.user = unescapeField(value);
    } else if (key == "audit_address") {
      t.address = unescapeField(value);
    } else if (key == "audit_target") {
      t.targets.push_back(unescapeField(value));
    } else if (key == "audit_target_directory") {
      t.targetIsDirectory = value == "yes";
    } else if (key == "audit_series") {
      std::vector<std::string> f = splitEscapedFields(value);
      // An audit_series value that does not split into exactly four fields is dropped rather than
      // filling the wrong columns.
      if (f.size() == 4) t.series.push_back({f[0], f[1], f[2], f[3], true});
    }
  }
  // Without an "audit" key, or with an empty kind, the job counts as not audited even if other
  // audit_ keys were read.
  return audited && !t.kind.empty();
}

void addRetryAuditFields(job_fields_t& description, const job_fields_t& original, const job_plan_t& retryPlan) {
  // Fields copied from the original must not carry its audit fields along.
  job_fields_t kept;
  for (auto& field : description)
    if (!isAuditField(field.first)) kept.push_back(std::move(field));
  description = std::move(kept);
  audit_transfer_t t;
  // Without audit fields in the original, the retry stays unaudited, with its audit fields
  // stripped.
  if (!readJobAuditFields(original, t)) return;
  // Only Send becomes Retry; Export and Test center keep their kind.
  if (t.kind == "Send") t.kind = "Retry";
  t.user = requestEnv.remoteUser ? requestEnv.remoteUser : "";
  t.address = requestEnv.remoteAddr ? requestEnv.remoteAddr : "";
  std::set<std::string> planned;
  // Example: an original with series UIDs A, B and C and a retry plan whose only Series label ends
  // in "(B)" keeps just B.
  for (const plan_entry_t& entry : retryPlan.entries)
    if (entry.kind == plan_entry_t::Series) planned.insert(seriesKeyOfLabel(entry.text));
  std::vector<audit_series_t> series;
  for (audit_series_t& s : t.series)
    if (planned.count(s.seriesUid)) series.push_back(std::move(s));
  t.series = std::move(series);
  addJobAuditFields(description, t);
}

audit_transfer_t jobCancelRecord(const job_fields_t& description) {
  audit_transfer_t t;
  // The return value is ignored: a job without audit fields still yields a Cancel record, with
  // empty targets and series.
  readJobAuditFields(description, t);
  t.kind = "Cancel";
  t.user = requestEnv.remoteUser ? requestEnv.remoteUser : "";
  t.address = requestEnv.remoteAddr ? requestEnv.remoteAddr : "";
  return t;
}

void jobOutcome(const job_plan_t& plan, const std::vector<log_line_t>& log, const std::string& note,
                audit_transfer_t& t) {
  long long done = 0, failed = 0;
  std::string description;
  std::set<std::string> failedSeries;
  // Joins sentences with "; ", the first one without a separator.
  auto say = [&](const std::string& text) { description += (description.empty() ? "" : "; ") + text; };
  // Confirmed images per series, in one pass: a long job's log is long.
  std::map<int, long long> confirmedOf;
  for (const log_line_t& line : log)
    if (line.confirmed()) ++confirmedOf[line.series];
  // Counts only Series and Send entries, in plan order, and is the number matched against a log
  // line's series. Text and Failure entries do not advance it.
  int series = 0;
  for (const plan_entry_t& entry : plan.entries) {
    if (entry.kind == plan_entry_t::Failure) {
      // A row that gave no series while planning (not found, no database).
      ++failed;
      say(entry.text);
      continue;
    }
    if (entry.kind != plan_entry_t::Series && entry.kind != plan_entry_t::Send) continue;
    const long long confirmed = confirmedOf.count(series) ? confirmedOf[series] : 0;
    const long long count = static_cast<long long>(entry.items.size());
    // Example: two entries of 10 images with 10 and 7 confirmed give done 1 and failed 1, with the
    // text "<label>: 3 of 10 images failed".
    if (confirmed >= count) {
      ++done;
    } else {
      ++failed;
      // Only Series labels carry a series key: a failed test-center Send is counted and described
      // but marks no audit series.
      if (entry.kind == plan_entry_t::Series) failedSeries.insert(seriesKeyOfLabel(entry.text));
      say(entry.text + ": " + std::to_string(count - confirmed) + " of " + std::to_string(count) + " images failed");
    }
    ++series;
  }
  if (!note.empty()) say(note);
  for (audit_series_t& s : t.series) s.done = !failedSeries.count(s.seriesUid);
  // Failures with at least one whole entry are minor. Failures with none done, as in a plan of
  // Failure entries only, are serious.
  t.outcome = failed == 0 ? AUDIT_SUCCESS : done > 0 ? AUDIT_MINOR_FAILURE : AUDIT_SERIOUS_FAILURE;
  // Left empty on full success without a note, so sentences appear only when something failed or a
  // note was given.
  t.description = failed == 0 && note.empty() ? std::string() : description;
}

bool writeJobBeginRecord(const job_fields_t& description, std::string& why) {
  audit_transfer_t t;
  // An unaudited job needs no record, which counts as success.
  if (!readJobAuditFields(description, t)) return true;
  t.beginning = true;
  return auditTransfer(t, why);
}

bool writeJobOutcomeRecord(const std::string& id, const job_fields_t& description, const job_plan_t& plan,
                           const std::string& note, std::string& why) {
  audit_transfer_t t;
  // Nothing is written, and no claim is made, when no audit log path is set.
  if (!readJobAuditFields(description, t) || auditLogPath().empty()) return true;
  const std::string claim = jobFile(id, "audited");
  int fd = gwOpen(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return true;  // written (or being written) by another
  close(fd);
  // The log is read only after the claim is won, so the outcome reflects the log at that moment.
  jobOutcome(plan, readJobLog(id), note, t);
  if (auditTransfer(t, why)) return true;
  // Given back: a later worker tries again once the log can be written.
  gwUnlink(claim.c_str());
  return false;
}

void auditEndedJobs() {
  if (auditLogPath().empty()) return;
  for (const std::string& id : listJobIds()) {
    if (gwExists(jobFile(id, "audited").c_str())) continue;
    job_fields_t description = readJobFields(id, "job");
    // Jobs without audit fields, and jobs whose worker still holds the lock, are left alone.
    if (fieldValue(description, "audit").empty() || jobLockHeld(id)) continue;
    job_status_t status = readJobStatus(id);
    if (status.state == JobState::Unknown) continue;
    std::string note;
    // readJobStatus reports a Running state whose lock nobody holds as Interrupted, so such a job
    // gets this note.
    if (status.state == JobState::Interrupted) note = "interrupted: the worker ended before the job did";
    std::string why;
    // A failure gives the claim back, so a later call tries the job again. why is not used here.
    writeJobOutcomeRecord(id, description, readJobPlan(id), note, why);
  }
}
