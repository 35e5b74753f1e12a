// repeat_guard.cpp: one-time tokens of the result forms (see repeat_guard.h).
#include "pages/repeat_guard.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "cgi/request.h"
#include "host/files.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "toolkit/filelist.h"
#include "toolkit/template.h"

namespace {

constexpr size_t kTokenDigits = 32;
constexpr time_t kKeepSeconds = 24 * 60 * 60;
constexpr const char* kRecordPrefix = "t_";
// Records kept at most: beyond it the oldest go first. A day of an
// operator's work is far below; a flood of claims must not make every later
// claim list a huge directory.
constexpr size_t kMaxRecords = 10000;
// The store is pruned at most once a minute; the time of the last pruning
// is the modification time of this file.
constexpr const char* kPrunedMark = "pruned";
constexpr time_t kPruneEverySeconds = 60;

bool isToken(const std::string& text) {
  if (text.size() != kTokenDigits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string recordPath(const std::string& token) { return actionTokenDirectory() + "\\" + kRecordPrefix + token; }

// Makes "<root>\work" and "<root>\work\tokens" when missing.
bool makeTokenDirectory() {
  std::string work = gatewayRoot() + "\\work";
  if (!gwIsDirectory(work.c_str())) gwMkdir(work.c_str());
  std::string tokens = actionTokenDirectory();
  if (!gwIsDirectory(tokens.c_str())) gwMkdir(tokens.c_str());
  return gwIsDirectory(tokens.c_str());
}

// True when the store was pruned less than a minute ago; else marks it as
// pruned now and returns false.
bool prunedRecently(time_t now) {
  std::string mark = actionTokenDirectory() + "\\" + kPrunedMark;
  struct stat st{};
  if (gwLstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime < kPruneEverySeconds &&
      st.st_mtime <= now)
    return true;
  int fd = gwOpen(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    futimens(fd, nullptr);
    close(fd);
  }
  return false;
}

// Removes records older than a day, and the oldest beyond kMaxRecords; at
// most once a minute, so that a claim costs the same however many there are.
void forgetOldRecords(time_t now) {
  if (prunedRecently(now)) return;
  FileList list;
  list.load(actionTokenDirectory().c_str());
  std::vector<std::pair<time_t, std::string>> kept;
  for (int i = 0; i < list.size(); ++i) {
    const char* path = list.getFile(i);
    const char* name = strrchr(path, '\\');
    name = name ? name + 1 : path;
    if (strncmp(name, kRecordPrefix, strlen(kRecordPrefix)) != 0) continue;
    struct stat st{};
    if (gwLstat(path, &st) != 0) continue;
    if (now - st.st_mtime > kKeepSeconds || !S_ISREG(st.st_mode)) gwUnlink(path);
    else kept.emplace_back(st.st_mtime, path);
  }
  if (kept.size() <= kMaxRecords) return;
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i < kept.size() - kMaxRecords; ++i) gwUnlink(kept[i].second.c_str());
}

// The action a record names, and when it was made; false when the record is
// no regular file of ours (a link planted there is never followed).
bool readRecord(const std::string& path, std::string* what, time_t* made) {
  int fd = gwOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  *made = st.st_mtime;
  char line[32] = {0};
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  what->assign(line, n > 0 ? static_cast<size_t>(n) : 0);
  size_t end = what->find_first_of("\r\n");
  if (end != std::string::npos) what->resize(end);
  return true;
}

std::string localTimeText(time_t when) {
  char text[32] = {0};
  struct tm parts{};
  localtime_r(&when, &parts);
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

}  // namespace

std::string actionTokenDirectory() { return gatewayRoot() + "\\work\\tokens"; }

std::string newActionToken() {
  unsigned char bytes[kTokenDigits / 2];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

token_claim_t claimActionToken(const char* what) {
  token_claim_t claim;
  const form_entry_t* entry = findFormEntry(ACTION_TOKEN_FIELD);
  if (!entry || !entry->value) return claim;
  std::string token = entry->value;
  if (!isToken(token)) {
    claim.result = TokenClaim::Malformed;
    return claim;
  }
  if (!makeTokenDirectory()) {
    claim.result = TokenClaim::Unrecorded;
    claim.problem = "cannot make " + actionTokenDirectory();
    return claim;
  }
  time_t now = time(nullptr);
  forgetOldRecords(now);
  std::string path = recordPath(token);
  int fd = gwOpen(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (errno != EEXIST) {
      claim.result = TokenClaim::Unrecorded;
      claim.problem = "cannot create " + path + ": " + strerror(errno);
      return claim;
    }
    claim.result = TokenClaim::Repeated;
    if (!readRecord(path, &claim.what, &claim.firstRun)) {
      claim.what.clear();
      claim.firstRun = 0;
    }
    return claim;
  }
  std::string line = std::string(what) + "\n";
  // The record counts by its name alone; the action's name only words the
  // answer to a repeat, so a failed write changes nothing that matters.
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
  claim.result = TokenClaim::First;
  return claim;
}

std::string repeatedAtText(const token_claim_t& claim) {
  return claim.firstRun ? localTimeText(claim.firstRun) : "an earlier time";
}

void writeRepeatedActionPage(FILE* page, const token_claim_t& claim, const char* buttonField, const char* what) {
  if (claim.result == TokenClaim::Repeated) {
    pagef(page,
          "<p class=\"summary failed\">Not run again: this %s already ran at %s from the same form. A reload, "
          "Back and resubmit or a second click sends a form twice.</p>\n",
          claim.what.empty() ? what : claim.what.c_str(),
          claim.firstRun ? localTimeText(claim.firstRun).c_str() : "an earlier time");
  } else {
    pagef(page,
          "<p class=\"summary failed\">Not run: the form's one-time token is not one this console wrote.</p>\n");
  }
  const char* script = requestEnv.scriptName && *requestEnv.scriptName ? requestEnv.scriptName : "qxportal.exe";
  pagef(page, "<form method=\"post\" action=\"%s\" class=\"again\">\n", script);
  for (const form_entry_t* entry = formEntries; entry; entry = entry->next) {
    if (!entry->name || strcmp(entry->name, ACTION_TOKEN_FIELD) == 0 || strcmp(entry->name, buttonField) == 0)
      continue;
    pagef(page, "<input type=\"hidden\" name=\"%s\" value=\"%s\">\n", entry->name, entry->value ? entry->value : "");
  }
  pagef(page, "<input type=\"hidden\" name=\"%s\" value=\"%s\">\n", ACTION_TOKEN_FIELD, newActionToken().c_str());
  pagef(page,
        "<div class=\"actions\"><button type=\"submit\" name=\"%s\" value=\"%s\">%s again</button></div>\n</form>\n",
        buttonField, what, what);
}

void transferResultButtons(FILE* tpl, FILE* page, const char* section, const char* fs) {
  std::string token = newActionToken();
  replacement_t values[] = {{"$token$", token.c_str()}, {"$fs$", fs ? fs : ""}};
  nv_TransferSection_r(tpl, section, page, 2, values);
}

bool claimLetsActionRun(FILE* page, const token_claim_t& claim) {
  switch (claim.result) {
    case TokenClaim::Absent:
    case TokenClaim::First:
      return true;
    case TokenClaim::Unrecorded:
      pagef(page, "<p class=\"message\">This run could not be recorded (%s): a reload may run it again.</p>\n",
            claim.problem.c_str());
      return true;
    case TokenClaim::Repeated:
    case TokenClaim::Malformed:
      break;
  }
  return false;
}
