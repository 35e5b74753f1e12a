// job_record.h: a transfer job on disk (Send, Export, a test-center run).
//
// One directory per job, "<gateway root>\work\jobs\<id>", created
// exclusively; the id sorts by creation time. It holds:
//   job     the description, key=value lines, written once (kind, what,
//           target, user, created, the command or export directory, ...)
//   plan    what to do, resolved by the request: page texts, series and
//           their images (see job_plan_t)
//   log     append-only, one line per outcome (image, or send of a run)
//   state   replaced atomically; first line one word (running, completed,
//           failed, interrupted, cancelled), then key=value counts and times
//   lock    held with flock by the worker for its whole life: a job whose
//           state says running but whose lock is free is interrupted
//   output  the page lines the worker writes, which a page follows
//   cancel  present when someone asked the job to stop
//   retried present once a retry of the job was started (its id)
//   audited present once the job's audit outcome record was written
//           (job_audit.h)
// docs/ARCHITECTURE.md describes the format line by line.
#pragma once
#include <ctime>
#include <string>
#include <utility>
#include <vector>

using job_fields_t = std::vector<std::pair<std::string, std::string>>;

// "<gateway root>\work\jobs".
std::string jobsDirectory();
// A gateway path inside a job's directory.
std::string jobFile(const std::string& id, const char* name);
// True for a name this program gives a job directory (the only ids a
// request may name).
bool isJobId(const std::string& text);

// The value of key, else "".
std::string fieldValue(const job_fields_t& fields, const char* key);
long long fieldNumber(const job_fields_t& fields, const char* key);
// key=value lines (values on one line: line breaks become blanks).
std::string formatFields(const job_fields_t& fields);
job_fields_t parseFields(const std::string& text);
job_fields_t readJobFields(const std::string& id, const char* name);

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string jobTimeText(time_t when);

// Texts inside one line of the plan or log: '%', tab, CR and LF escaped.
std::string escapeField(const std::string& text);
std::string unescapeField(const std::string& text);
// The escaped fields of one tab-separated line, unescaped.
std::vector<std::string> splitEscapedFields(const std::string& line);

// One image of a series, or one send of a test-center run.
struct plan_item_t {
  std::string file;  // gateway path of the image (a run: the use case)
  std::string uid;   // SOP Instance UID (a run: the receiver's name)
};

// One step of the plan, in page order.
struct plan_entry_t {
  enum Kind { Text, Failure, Series, Send } kind = Text;
  std::string text;   // Text: page HTML; Failure: a summary sentence; Series: its label
  std::string extra;  // Send: the send command
  std::vector<plan_item_t> items;  // Series: its images; Send: one item
};

struct job_plan_t {
  std::vector<plan_entry_t> entries;
  long long itemCount() const;
  int seriesCount() const;
};

std::string formatPlan(const job_plan_t& plan);
job_plan_t parsePlan(const std::string& text);
job_plan_t readJobPlan(const std::string& id);

// One line of the log.
struct log_line_t {
  std::string time;
  std::string outcome;  // sent, copied, present, failed, notsent
  int series = 0;       // position of the plan's series (a run: its send)
  int item = 0;         // position of the image in the series
  std::string uid;
  std::string file;
  std::string reason;   // the receiver's or the system's words, for failed and notsent
  bool confirmed() const { return outcome == "sent" || outcome == "copied" || outcome == "present"; }
};
std::string formatLogLine(const log_line_t& line);
std::vector<log_line_t> readJobLog(const std::string& id);

enum class JobState { Running, Completed, Failed, Interrupted, Cancelled, Unknown };
const char* jobStateWord(JobState state);
JobState jobStateFromWord(const std::string& word);

// What the state file says, the lock taken into account.
struct job_status_t {
  JobState state = JobState::Unknown;
  job_fields_t fields;  // the state file's key=value lines
  long long total = 0, sent = 0, failed = 0, remaining = 0;
  std::string start, end;
};
job_status_t readJobStatus(const std::string& id);

// True while some process holds the job's lock (its worker runs).
bool jobLockHeld(const std::string& id);

// Replaces the state file: state word, then fields.
bool writeJobState(const std::string& id, JobState state, const job_fields_t& fields);

// A new job: its directory made exclusively, description and plan written,
// the lock created and locked by this process (*lockFd). Returns the id, or
// "" with problem set (nothing left behind).
std::string createJob(const job_fields_t& description, const job_plan_t& plan, int* lockFd, std::string* problem);

// Every job id, newest first.
std::vector<std::string> listJobIds();

// Removes jobs that ended longer ago than the history keeps
// (QX_JOB_HISTORY_DAYS, default 30).
void forgetOldJobs(time_t now);
int jobHistoryDays();
