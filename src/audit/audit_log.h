// audit_log.h: the audit log file: one RFC 5424 syslog frame per line, each
// carrying a chain record that makes the file tamper-evident.
//
// A line is
//   <85>1 TIMESTAMP HOST qxportal PROCID IHE+RFC-3881 [qxchain@32473 seq="N" prev="P" hash="H"] MSG
// where N counts the lines from 1, P is the SHA-256 (hex) of the whole line
// before (64 zeros for the first line) and H the SHA-256 of this line with
// H itself written as 64 zeros. A changed byte breaks H of its line; a
// removed line breaks N and P of the next; an inserted line breaks P of the
// line after it. MSG is the UTF-8 byte order mark and the XML audit message,
// which never holds a line end.
//
// Writers take an exclusive flock on the file, read the last line for N and
// P, and append the whole line with one write on a descriptor opened with
// O_APPEND: concurrent requests never interleave or lose lines. A write that
// falls short is cut off again, so no half line stays behind.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The chain record of one line.
struct chain_record_t {
  long long seq = 0;
  std::string prev;
  std::string hash;
};

// Reads the chain record of line; false when the line has none.
bool parseChainRecord(std::string_view line, chain_record_t& record);
// The hash a line must carry: SHA-256 of the line with its hash value zeroed.
std::string chainHashOf(std::string_view line);
// The message part of a line (after the structured data, without the byte
// order mark), or "" when the line is no frame.
std::string_view frameMessage(std::string_view line);
// The timestamp field of a line ("" when none).
std::string_view frameTimestamp(std::string_view line);

// An open audit log. open() before the work of an action proves that the
// log can be written; append() writes a message once its outcome is known.
class AuditLogFile {
 public:
  AuditLogFile() = default;
  ~AuditLogFile();
  AuditLogFile(const AuditLogFile&) = delete;
  AuditLogFile& operator=(const AuditLogFile&) = delete;
  // path: a gateway path or a host path (the administrator's setting).
  bool open(const std::string& path, std::string& why);
  bool isOpen() const { return fd_ >= 0; }
  // Appends one frame holding message (the XML text). False, with why, when
  // the line could not be written whole (nothing of it then stays).
  bool append(std::string_view message, std::string& why);
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// The frame of one line without its chain record filled in (for tests and
// the writer): the header fields and the message.
std::string frameLine(std::string_view timestamp, std::string_view host, long long procId, long long seq,
                      std::string_view prevHash, std::string_view message);

// What `qxaudit verify` finds.
struct chain_verdict_t {
  bool intact = true;
  long long lines = 0;      // lines read
  long long badLine = 0;    // the first line found changed, removed before, or inserted (1-based)
  std::string badFile;      // of several files: the one holding badLine
  std::string problem;      // one sentence naming it
};
// continuing: the text is the log after a rotation, whose first line goes
// on from the last line of the file rotated before it.
chain_verdict_t verifyAuditChain(std::string_view text, bool continuing = false);

// Rotation (setting QX_AUDIT_ROTATE_BYTES, off when unset): a record that
// would take the log past that size goes into a new file, which takes the
// log's name; the full file keeps the name "<log>.<number of its last
// record, 12 digits>". The new file's first line carries the next record
// number and the hash of the full file's last line: one chain runs through
// the files in the order of their numbers, the log itself last.
struct audit_log_part_t {
  std::string name;
  std::string text;
};
// The chain across the files of one log, oldest first. A problem names the
// file and its line; a file missing from the row is named by the gap before
// the file after it.
chain_verdict_t verifyAuditChainFiles(const std::vector<audit_log_part_t>& parts);

// The lines of a log text (without their line ends); a last line without a
// line end is included.
std::vector<std::string_view> splitLogLines(std::string_view text);
