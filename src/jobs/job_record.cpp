// job_record.cpp: a transfer job on disk (see job_record.h).
#include "jobs/job_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/files.h"
#include "host/paths.h"
#include "pages/gateway.h"

namespace {

// Every file a job directory may hold. removeJobDirectory unlinks each one before rmdir, which
// fails if anything else is left.
constexpr const char* kJobFiles[] = {"job", "plan", "log", "state", "lock", "output", "cancel", "retried", "audited"};

std::string readWhole(const std::string& gatewayPath) {
  std::string text;
  FILE* file = gwFopen(gatewayPath.c_str(), "r");
  if (!file) return text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}


template <typename Visit>
void forEachLine(const std::string& text, Visit visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line not yet complete is not read
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

// Repeats write until every byte is out, retrying on EINTR. A write of 0 bytes or any other error
// gives false.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool createFileWith(const std::string& gatewayPath, const std::string& data) {
  // O_EXCL makes creation fail when the file exists, so an existing file is never written over.
  int fd = gwOpen(gatewayPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data);
  // A failing close also counts as a failed write.
  if (::close(fd) != 0) ok = false;
  return ok;
}

void removeJobDirectory(const std::string& id) {
  for (const char* name : kJobFiles) gwUnlink(jobFile(id, name).c_str());
  rmdir(hostPath(jobsDirectory() + "\\" + id).c_str());
}

std::string newJobId() {
  struct timeval now{};
  gettimeofday(&now, nullptr);
  struct tm parts{};
  localtime_r(&now.tv_sec, &parts);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  unsigned char random[3] = {0};
  // Three random bytes become the last six hex digits. When getrandom fails, they come from the
  // microseconds mixed with the process id.
  if (getrandom(random, sizeof random, 0) != sizeof random) {
    long mix = static_cast<long>(now.tv_usec) ^ getpid();
    memcpy(random, &mix, sizeof random);
  }
  char id[64];
  // Stamp, milliseconds and random bytes give the 26-character form isJobId accepts:
  // "<stamp>-042-a1b2c3".
  snprintf(id, sizeof id, "%s-%03d-%02x%02x%02x", stamp, static_cast<int>(now.tv_usec / 1000), random[0], random[1],
           random[2]);
  return id;
}

bool makeDirectoryLevel(const std::string& gatewayPath) {
  // Succeeds when the directory exists afterwards, whether it was made here or by someone else
  // meanwhile.
  if (!gwIsDirectory(gatewayPath.c_str())) gwMkdir(gatewayPath.c_str());
  return gwIsDirectory(gatewayPath.c_str());
}

}  // namespace

std::string jobsDirectory() { return gatewayRoot() + "\\work\\jobs"; }

std::string jobFile(const std::string& id, const char* name) { return jobsDirectory() + "\\" + id + "\\" + name; }

bool isJobId(const std::string& text) {
  // "YYYYMMDD-HHMMSS-mmm-xxxxxx"
  if (text.size() != 26) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 15 || i == 19;
    // Positions 8, 15 and 19 must be dashes. All others must be digits, with lowercase a-f allowed
    // only in the last six, so "." and ".." never pass.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (i > 19 && c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string fieldValue(const job_fields_t& fields, const char* key) {
  // With duplicate keys the first one wins.
  for (const auto& [name, value] : fields)
    if (name == key) return value;
  return {};
}

long long fieldNumber(const job_fields_t& fields, const char* key) {
  // A missing or non-numeric value reads as 0.
  return atoll(fieldValue(fields, key).c_str());
}

std::string formatFields(const job_fields_t& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    std::string flat = value;
    // Line breaks become spaces so a value cannot start a new key=value line. Values that must
    // keep them go through escapeField first.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    text += name + "=" + flat + "\n";
  }
  return text;
}

job_fields_t parseFields(const std::string& text) {
  job_fields_t fields;
  forEachLine(text, [&](const std::string& line) {
    size_t eq = line.find('=');
    // Splits at the first '=', so values may contain '='. Lines without one are dropped.
    if (eq != std::string::npos) fields.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  });
  return fields;
}

job_fields_t readJobFields(const std::string& id, const char* name) {
  return parseFields(readWhole(jobFile(id, name)));
}

std::string jobTimeText(time_t when) {
  char text[32] = {0};
  struct tm parts{};
  localtime_r(&when, &parts);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string escapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Only '%', tab, newline and carriage return are encoded, as '%' and two uppercase hex digits.
    // A tab becomes "%09" and '%' becomes "%25", so unescapeField can tell an encoded character
    // from a literal one.
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      char code[4];
      snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Decodes only a '%' followed by two hex digits. A '%' near the end or before other characters
    // is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() + 0 && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string> splitEscapedFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    // Splits on raw tabs before unescaping, so an encoded tab stays inside its field. A line with
    // n tabs gives n+1 fields, and an empty line gives one empty field.
    fields.push_back(unescapeField(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

long long job_plan_t::itemCount() const {
  long long count = 0;
  for (const plan_entry_t& entry : entries) count += static_cast<long long>(entry.items.size());
  return count;
}

int job_plan_t::seriesCount() const {
  int count = 0;
  for (const plan_entry_t& entry : entries)
    if (entry.kind == plan_entry_t::Series || entry.kind == plan_entry_t::Send) ++count;
  return count;
}

// Plan lines: "text\t<html>", "failure\t<sentence>", "series\t<label>",
// "send\t<use case>\t<receiver>\t<command>", and "image\t<file>\t<uid>"
// under the series it belongs to.
std::string formatPlan(const job_plan_t& plan) {
  std::string text;
  for (const plan_entry_t& entry : plan.entries) {
    switch (entry.kind) {
      case plan_entry_t::Text:
        text += "text\t" + escapeField(entry.text) + "\n";
        break;
      case plan_entry_t::Failure:
        text += "failure\t" + escapeField(entry.text) + "\n";
        break;
      case plan_entry_t::Series:
        text += "series\t" + escapeField(entry.text) + "\n";
        for (const plan_item_t& item : entry.items)
          text += "image\t" + escapeField(item.file) + "\t" + escapeField(item.uid) + "\n";
        break;
      case plan_entry_t::Send:
        // A Send keeps its use case and receiver in its first item and its command in extra. An
        // empty item list writes empty fields.
        text += "send\t" + escapeField(entry.items.empty() ? std::string() : entry.items[0].file) + "\t" +
                escapeField(entry.items.empty() ? std::string() : entry.items[0].uid) + "\t" +
                escapeField(entry.extra) + "\n";
        break;
    }
  }
  return text;
}

job_plan_t parsePlan(const std::string& text) {
  job_plan_t plan;
  forEachLine(text, [&](const std::string& line) {
    std::vector<std::string> f = splitEscapedFields(line);
    if (f.size() >= 2 && f[0] == "text") {
      plan.entries.push_back({plan_entry_t::Text, f[1], "", {}});
    } else if (f.size() >= 2 && f[0] == "failure") {
      plan.entries.push_back({plan_entry_t::Failure, f[1], "", {}});
    } else if (f.size() >= 2 && f[0] == "series") {
      plan.entries.push_back({plan_entry_t::Series, f[1], "", {}});
    } else if (f.size() >= 3 && f[0] == "image" && !plan.entries.empty() &&
               plan.entries.back().kind == plan_entry_t::Series) {
      plan.entries.back().items.push_back({f[1], f[2]});
    } else if (f.size() >= 4 && f[0] == "send") {
      // The use case becomes both the entry's text and its item's file, matching what formatPlan
      // wrote from items[0].
      plan.entries.push_back({plan_entry_t::Send, f[1], f[3], {{f[1], f[2]}}});
    }
  });
  return plan;
}

job_plan_t readJobPlan(const std::string& id) { return parsePlan(readWhole(jobFile(id, "plan"))); }

// Log lines: time, outcome, series, item, uid, file, reason; tab-separated.
std::string formatLogLine(const log_line_t& line) {
  return escapeField(line.time) + "\t" + line.outcome + "\t" + std::to_string(line.series) + "\t" +
         std::to_string(line.item) + "\t" + escapeField(line.uid) + "\t" + escapeField(line.file) + "\t" +
         escapeField(line.reason) + "\n";
}

std::vector<log_line_t> readJobLog(const std::string& id) {
  std::vector<log_line_t> lines;
  forEachLine(readWhole(jobFile(id, "log")), [&](const std::string& text) {
    std::vector<std::string> f = splitEscapedFields(text);
    // Lines with fewer than seven fields are skipped, and atoi reads a malformed series or item
    // number as 0.
    if (f.size() < 7) return;
    lines.push_back({f[0], f[1], atoi(f[2].c_str()), atoi(f[3].c_str()), f[4], f[5], f[6]});
  });
  return lines;
}

const char* jobStateWord(JobState state) {
  switch (state) {
    case JobState::Running: return "running";
    case JobState::Completed: return "completed";
    case JobState::Failed: return "failed";
    case JobState::Interrupted: return "interrupted";
    case JobState::Cancelled: return "cancelled";
    case JobState::Unknown: break;
  }
  return "unknown";
}

JobState jobStateFromWord(const std::string& word) {
  for (JobState s : {JobState::Running, JobState::Completed, JobState::Failed, JobState::Interrupted,
                     JobState::Cancelled})
    if (word == jobStateWord(s)) return s;
  // Any other word, including an empty or missing state file, is Unknown.
  return JobState::Unknown;
}

bool jobLockHeld(const std::string& id) {
  int fd = gwOpen(jobFile(id, "lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A shared nonblocking flock fails with EWOULDBLOCK while another descriptor holds the exclusive
  // lock. A missing lock file or any other error reads as not held.
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases the shared lock when it was taken
  return held;
}

job_status_t readJobStatus(const std::string& id) {
  job_status_t status;
  std::string text = readWhole(jobFile(id, "state"));
  size_t end = text.find('\n');
  status.state = jobStateFromWord(text.substr(0, end));
  if (end != std::string::npos) status.fields = parseFields(text.substr(end + 1));
  status.total = fieldNumber(status.fields, "total");
  status.sent = fieldNumber(status.fields, "sent");
  status.failed = fieldNumber(status.fields, "failed");
  status.remaining = fieldNumber(status.fields, "remaining");
  status.start = fieldValue(status.fields, "start");
  status.end = fieldValue(status.fields, "end");
  if (status.state == JobState::Running && !jobLockHeld(id)) {
    // The worker is gone without its last word: the log tells what was done.
    status.state = JobState::Interrupted;
    // Example: total 50, with 30 confirmed log lines and 5 others, gives sent 30, failed 5 and
    // remaining 15. Remaining is clamped at 0 when the log holds more lines than the total.
    status.sent = status.failed = 0;
    for (const log_line_t& line : readJobLog(id)) (line.confirmed() ? status.sent : status.failed)++;
    status.remaining = std::max(0LL, status.total - status.sent - status.failed);
  }
  return status;
}

bool writeJobState(const std::string& id, JobState state, const job_fields_t& fields) {
  // The state word goes on the first line and the fields after it, as readJobStatus reads them.
  std::string text = std::string(jobStateWord(state)) + "\n" + formatFields(fields);
  return gwReplaceFile(jobFile(id, "state").c_str(), text.data(), text.size(), 0640, nullptr);
}

std::string createJob(const job_fields_t& description, const job_plan_t& plan, int* lockFd, std::string* problem) {
  *lockFd = -1;
  std::string work = gatewayRoot() + "\\work";
  if (!makeDirectoryLevel(work) || !makeDirectoryLevel(jobsDirectory())) {
    *problem = "cannot make the jobs directory " + jobsDirectory();
    return {};
  }
  std::string id;
  // Up to 20 fresh ids are tried. EEXIST means that id is taken, while any other error ends the
  // attempts.
  for (int attempt = 0; attempt < 20 && id.empty(); ++attempt) {
    std::string candidate = newJobId();
    if (mkdir(hostPath(jobsDirectory() + "\\" + candidate).c_str(), 0750) == 0) id = candidate;
    else if (errno != EEXIST) break;
  }
  if (id.empty()) {
    *problem = "cannot make a job directory in " + jobsDirectory() + ": " + strerror(errno);
    return {};
  }
  // Starts with nothing sent and every item remaining; series_total counts Series and Send
  // entries.
  std::string state = std::string("running\ntotal=") + std::to_string(plan.itemCount()) + "\nsent=0\nfailed=0\n" +
                      "remaining=" + std::to_string(plan.itemCount()) + "\nseries_total=" +
                      std::to_string(plan.seriesCount()) + "\nstart=" + jobTimeText(time(nullptr)) + "\n";
  int fd = -1;
  // Each file is created exclusively, and the first failure stops the chain.
  bool ok = createFileWith(jobFile(id, "job"), formatFields(description)) &&
            createFileWith(jobFile(id, "plan"), formatPlan(plan)) && createFileWith(jobFile(id, "log"), "") &&
            createFileWith(jobFile(id, "output"), "");
  if (ok) {
    fd = gwOpen(jobFile(id, "lock").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    // The descriptor goes back to the caller. The job reads as running only while a descriptor on
    // this open file keeps the exclusive lock.
    ok = fd >= 0 && flock(fd, LOCK_EX) == 0;
  }
  // The state says running only once the lock is held: a reader never sees
  // a running job without a holder unless its worker is gone.
  if (ok) ok = createFileWith(jobFile(id, "state"), state);
  if (!ok) {
    *problem = "cannot write the job " + id + " in " + jobsDirectory() + ": " + strerror(errno);
    if (fd >= 0) ::close(fd);
    // Everything created so far is unlinked and the directory removed, so a failed job leaves no
    // partial directory.
    removeJobDirectory(id);
    return {};
  }
  *lockFd = fd;
  return id;
}

std::vector<std::string> listJobIds() {
  std::vector<std::string> ids;
  DIR* dir = opendir(hostPath(jobsDirectory()).c_str());
  if (!dir) return ids;
  while (dirent* entry = readdir(dir))
    if (isJobId(entry->d_name)) ids.emplace_back(entry->d_name);
  closedir(dir);
  // Sorted in descending order. The ids start with a fixed-width stamp, so the newest jobs come
  // first.
  std::sort(ids.rbegin(), ids.rend());
  return ids;
}

int jobHistoryDays() {
  const char* setting = getenv("QX_JOB_HISTORY_DAYS");
  // Unset, non-numeric, zero or negative values all give 30 days.
  int days = setting ? atoi(setting) : 30;
  return days > 0 ? days : 30;
}

void forgetOldJobs(time_t now) {
  // The default 30 days is 30 * 86400 = 2592000 seconds, computed in time_t.
  const time_t keep = static_cast<time_t>(jobHistoryDays()) * 24 * 60 * 60;
  for (const std::string& id : listJobIds()) {
    struct stat st{};
    // The state file is replaced at every step: its time is the job's last.
    if (gwStat(jobFile(id, "state").c_str(), &st) != 0 || now - st.st_mtime <= keep) continue;
    // A job whose worker still holds the lock is kept, however old its state file is.
    if (jobLockHeld(id)) continue;
    removeJobDirectory(id);
  }
}
