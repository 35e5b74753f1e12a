// audit_log.cpp: the audit log's frames, its hash chain, the locked append
// and the chain check.
#include "audit/audit_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit/audit_message.h"
#include "audit/sha256.h"
#include "host/paths.h"

namespace {

const std::string kZeroHash(64, '0');
constexpr std::string_view kChainOpen = "[qxchain@32473 ";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The value of name="..." inside the chain element, and where it starts.
bool chainValue(std::string_view element, std::string_view name, std::string_view& value, size_t& at) {
  std::string key = " " + std::string(name) + "=\"";
  size_t start = element.find(key);
  if (start == std::string_view::npos) return false;
  start += key.size();
  size_t end = element.find('"', start);
  if (end == std::string_view::npos) return false;
  value = element.substr(start, end - start);
  at = start;
  return true;
}

// The chain element of a line: from "[qxchain@" to its "]".
bool chainElement(std::string_view line, size_t& begin, size_t& end) {
  begin = line.find(kChainOpen);
  if (begin == std::string_view::npos) return false;
  end = line.find(']', begin);
  return end != std::string_view::npos;
}

bool isHex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool writeWhole(int fd, const std::string& data) {
  // One write: O_APPEND places it whole at the end. A short count (a full
  // disk) is reported; the caller cuts the file back.
  ssize_t n;
  errno = 0;
  do n = write(fd, data.data(), data.size());
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(data.size());
}

// The last line of the file (without its line end) and whether the file
// ends with a line end; reads backwards in pieces.
std::string lastLine(int fd, off_t size, bool& endsWithNewline) {
  endsWithNewline = true;
  if (size == 0) return std::string();
  std::string tail;
  off_t at = size;
  constexpr off_t kPiece = 65536;
  while (at > 0) {
    off_t start = at > kPiece ? at - kPiece : 0;
    std::string piece(static_cast<size_t>(at - start), '\0');
    if (pread(fd, piece.data(), piece.size(), start) != static_cast<ssize_t>(piece.size())) break;
    tail.insert(0, piece);
    at = start;
    // A line end before the last character closes the last line.
    size_t searchEnd = tail.size() >= 2 ? tail.size() - 2 : 0;
    if (tail.size() >= 2 && tail.rfind('\n', searchEnd) != std::string::npos) break;
  }
  endsWithNewline = !tail.empty() && tail.back() == '\n';
  if (endsWithNewline) tail.pop_back();
  size_t cut = tail.rfind('\n');
  return cut == std::string::npos ? tail : tail.substr(cut + 1);
}

// QX_AUDIT_ROTATE_BYTES: the size after which the log is rotated (0: never).
long long rotateBytes() {
  const char* setting = getenv("QX_AUDIT_ROTATE_BYTES");
  if (!setting || !*setting) return 0;
  char* end = nullptr;
  long long bytes = strtoll(setting, &end, 10);
  return end && *end == '\0' && bytes > 0 ? bytes : 0;
}

// True when fd is still the file that path names (not rotated away).
bool stillNamed(int fd, const std::string& hostFile) {
  struct stat open, named;
  return fstat(fd, &open) == 0 && stat(hostFile.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Rotation under the lock of the full log: a new file holding line (the
// record that continues the chain) takes the log's name in one rename, and
// the full file keeps a second name, "<log>.<its last record's number>".
// The log's name never stands empty, so no writer starts a chain of its own.
// False (nothing changed) when any step fails: the caller appends as usual.
bool rotateWith(const std::string& hostFile, const struct stat& full, long long lastSeq, const std::string& line) {
  char number[32];
  snprintf(number, sizeof number, ".%012lld", lastSeq);
  const std::string rotated = hostFile + number;
  const std::string fresh = hostFile + ".new." + std::to_string(getpid());
  int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return false;
  bool ok = fchmod(fd, full.st_mode & 07777) == 0 && writeWhole(fd, line) && fdatasync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && link(hostFile.c_str(), rotated.c_str()) != 0) ok = false;
  else if (ok && rename(fresh.c_str(), hostFile.c_str()) != 0) {
    unlink(rotated.c_str());
    ok = false;
  }
  if (!ok) unlink(fresh.c_str());
  return ok;
}

}  // namespace

bool parseChainRecord(std::string_view line, chain_record_t& record) {
  size_t begin, end;
  if (!chainElement(line, begin, end)) return false;
  std::string_view element = line.substr(begin, end - begin);
  std::string_view seq, prev, hash;
  size_t at;
  if (!chainValue(element, "seq", seq, at) || !chainValue(element, "prev", prev, at) ||
      !chainValue(element, "hash", hash, at))
    return false;
  if (seq.empty() || seq.size() > 18) return false;
  long long n = 0;
  for (char c : seq) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (!isHex64(prev) || !isHex64(hash)) return false;
  record.seq = n;
  record.prev = std::string(prev);
  record.hash = std::string(hash);
  return true;
}

std::string chainHashOf(std::string_view line) {
  std::string copy(line);
  size_t begin, end;
  if (chainElement(copy, begin, end)) {
    std::string_view value;
    size_t at;
    if (chainValue(std::string_view(copy).substr(begin, end - begin), "hash", value, at) && value.size() == 64)
      copy.replace(begin + at, 64, kZeroHash);
  }
  return sha256Hex(copy);
}

std::string_view frameMessage(std::string_view line) {
  size_t begin, end;
  if (!chainElement(line, begin, end)) return {};
  std::string_view rest = line.substr(end + 1);
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  if (rest.substr(0, kBom.size()) == kBom) rest.remove_prefix(kBom.size());
  return rest;
}

std::string_view frameTimestamp(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return {};
  return line.substr(first + 1, second - first - 1);
}

std::string frameLine(std::string_view timestamp, std::string_view host, long long procId, long long seq,
                      std::string_view prevHash, std::string_view message) {
  // PRI 85: facility 10 (security/authorization), severity 5 (notice).
  std::string line = "<85>1 ";
  line += timestamp.empty() ? "-" : timestamp;
  line += ' ';
  line += host.empty() ? "-" : host;
  line += " qxportal ";
  line += std::to_string(procId);
  line += " IHE+RFC-3881 ";
  line += kChainOpen;
  line += "seq=\"" + std::to_string(seq) + "\" prev=\"" + std::string(prevHash) + "\" hash=\"" + kZeroHash + "\"] ";
  line += kBom;
  // A line end inside the message would split the record: the message
  // writer escapes them; anything else that slips through becomes a blank.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  std::string hash = sha256Hex(line);
  line.replace(line.find("hash=\"") + 6, 64, hash);
  return line;
}

AuditLogFile::~AuditLogFile() { close(); }

void AuditLogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool AuditLogFile::open(const std::string& path, std::string& why) {
  close();
  path_ = path;
  std::string host = hostPath(path);
  fd_ = ::open(host.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd_ < 0) {
    why = "the audit log " + path + " cannot be opened for writing: " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "the audit log " + path + " is not a regular file";
    close();
    return false;
  }
  return true;
}

bool AuditLogFile::append(std::string_view message, std::string& why) {
  if (fd_ < 0) {
    why = "the audit log is not open";
    return false;
  }
  const std::string hostFile = hostPath(path_);
  // The lock of a file rotated away meanwhile is no lock on the log: the
  // log is opened again under its name.
  for (int attempt = 0;; ++attempt) {
    int locked;
    do locked = flock(fd_, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      why = "the audit log " + path_ + " cannot be locked: " + strerror(errno);
      return false;
    }
    if (stillNamed(fd_, hostFile)) break;
    flock(fd_, LOCK_UN);
    const std::string path = path_;
    if (attempt >= 20 || !open(path, why)) {
      if (why.empty()) why = "the audit log " + path_ + " keeps changing under its name";
      return false;
    }
  }
  struct stat st;
  bool ok = fstat(fd_, &st) == 0;
  if (!ok) why = "the audit log " + path_ + " cannot be read: " + strerror(errno);
  if (ok) {
    bool endsWithNewline = true;
    std::string last = lastLine(fd_, st.st_size, endsWithNewline);
    chain_record_t previous;
    long long seq = 1;
    std::string prev = kZeroHash;
    if (st.st_size > 0) {
      prev = sha256Hex(last);
      if (parseChainRecord(last, previous)) seq = previous.seq + 1;
    }
    const std::string line =
        frameLine(utcTimestamp(6), hostNameOr("-"), getpid(), seq, prev, message) + "\n";
    const long long limit = rotateBytes();
    if (limit > 0 && st.st_size > 0 && endsWithNewline &&
        st.st_size + static_cast<long long>(line.size()) > limit && rotateWith(hostFile, st, seq - 1, line)) {
      flock(fd_, LOCK_UN);
      return true;
    }
    // A file that ends inside a line (written by something else) gets its
    // line end first, so that this record starts a line of its own.
    std::string data = endsWithNewline ? std::string() : std::string("\n");
    data += line;
    if (!writeWhole(fd_, data)) {
      why = "the audit log " + path_ + " could not be written: " + strerror(errno ? errno : ENOSPC);
      if (ftruncate(fd_, st.st_size) != 0) why += " (and the partial line could not be removed)";
      ok = false;
    } else if (fdatasync(fd_) != 0) {
      why = "the audit log " + path_ + " could not be stored: " + strerror(errno);
      ok = false;
    }
  }
  flock(fd_, LOCK_UN);
  return ok;
}

std::vector<std::string_view> splitLogLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

chain_verdict_t verifyAuditChain(std::string_view text, bool continuing) {
  chain_verdict_t verdict;
  std::vector<std::string_view> lines = splitLogLines(text);
  verdict.lines = static_cast<long long>(lines.size());
  const size_t n = lines.size();
  std::vector<chain_record_t> records(n);
  std::vector<std::string> hashes(n);  // SHA-256 of each whole line
  auto fail = [&](long long line, std::string problem) {
    verdict.intact = false;
    verdict.badLine = line;
    verdict.problem = "line " + std::to_string(line) + ": " + std::move(problem);
    return verdict;
  };
  // Line 0 stands before the first: hash zeros, seq 0; for a file that
  // continues a rotated one, whatever its first line names.
  auto hashAt = [&](size_t i) {
    return i > 0 ? hashes[i - 1] : continuing && n > 0 ? records[0].prev : kZeroHash;
  };
  auto seqAt = [&](size_t i) { return i > 0 ? records[i - 1].seq : continuing && n > 0 ? records[0].seq - 1 : 0LL; };
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = sha256Hex(lines[i]);
    if (!parseChainRecord(lines[i], records[i])) return fail(i + 1, "changed or inserted (no chain record)");
  }
  if (!text.empty() && text.back() != '\n') return fail(n, "changed (the line is incomplete)");
  for (size_t i = 1; i <= n; ++i) {
    const chain_record_t& r = records[i - 1];
    if (chainHashOf(lines[i - 1]) != r.hash) return fail(i, "changed (it no longer matches its hash)");
    if (r.prev == hashAt(i - 1) && r.seq == seqAt(i - 1) + 1) continue;
    // The chain breaks between line i-1 and line i: find out how.
    if (i >= 2 && r.prev == hashAt(i - 2) && r.seq == seqAt(i - 2) + 1)
      return fail(i - 1, "inserted (the line after it follows the line before it)");
    if (i < n && records[i].prev == hashAt(i - 1) && records[i].seq == seqAt(i - 1) + 1)
      return fail(i, "inserted (the line after it follows the line before it)");
    if (r.seq > seqAt(i - 1) + 1) {
      long long missing = r.seq - seqAt(i - 1) - 1;
      return fail(i, std::to_string(missing) + (missing == 1 ? " line" : " lines") + " removed before it (record " +
                         std::to_string(seqAt(i - 1) + 1) +
                         (missing == 1 ? "" : " to " + std::to_string(r.seq - 1)) + ")");
    }
    if (r.seq <= seqAt(i - 1)) return fail(i, "inserted (its record number repeats an earlier one)");
    if (i == 1) return fail(1, "changed (the first line does not start the chain)");
    return fail(i - 1, "changed (the next line holds another hash of it)");
  }
  return verdict;
}

chain_verdict_t verifyAuditChainFiles(const std::vector<audit_log_part_t>& parts) {
  chain_verdict_t verdict;
  std::string all;
  std::vector<long long> firstLine;  // 1-based line of each part in all
  long long lines = 0;
  for (const audit_log_part_t& part : parts) {
    firstLine.push_back(lines + 1);
    if (&part != &parts.back() && !part.text.empty() && part.text.back() != '\n') {
      verdict.intact = false;
      verdict.badFile = part.name;
      verdict.badLine = static_cast<long long>(splitLogLines(part.text).size());
      verdict.problem = part.name + ": line " + std::to_string(verdict.badLine) + ": changed (the line is incomplete)";
      return verdict;
    }
    all += part.text;
    lines += static_cast<long long>(splitLogLines(part.text).size());
  }
  verdict = verifyAuditChain(all);
  if (verdict.intact || parts.empty()) return verdict;
  size_t k = parts.size() - 1;
  while (k > 0 && firstLine[k] > verdict.badLine) --k;
  const long long local = verdict.badLine - firstLine[k] + 1;
  std::string what = verdict.problem.substr(verdict.problem.find(": ") + 2);
  verdict.badFile = parts[k].name;
  verdict.problem = parts[k].name + ": line " + std::to_string(local) + ": " + what;
  if (k > 0 && local == 1 && what.find("removed before it") != std::string::npos)
    verdict.problem += "; a rotated file before " + parts[k].name + " is missing";
  verdict.badLine = local;
  return verdict;
}
