// settings_file.cpp: reading the installation's configuration file.
//
// It is read on every request, by the program the web server starts: one
// open and one read of a small file, no allocation per line beyond the
// settings themselves.
#include "host/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// A configuration file beyond this size is no configuration file.
constexpr size_t kMaxSettingsFileSize = 1 << 20;

// One parsed line: the environment name it sets (QX_DRIVE_X for a drive line), the value with
// blanks and one pair of enclosing quotes taken off, and its 1-based line number, which a later
// duplicate reports.
struct Setting {
  std::string name;
  std::string value;
  int line;
};

// '\r' counts as blank, so a file with CRLF line ends parses like one with LF ends.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Only capitals, digits and '_' are accepted, and not a leading digit: "QX_DRIVES" passes, while
// "qx_drives" and "9X" are refused rather than folded to capitals.
bool isUpperName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Variables the web server sets for each request (and those that steer the
// dynamic loader): a file that set them would make up parts of a request
// whenever the server leaves them out.
bool isRequestVariable(std::string_view name) {
  // A prefix match, so "LD_PRELOAD" and "HTTP_COOKIE" are both refused.
  static constexpr std::string_view prefixes[] = {"HTTP_", "REQUEST_", "SCRIPT_", "SERVER_", "REMOTE_",
                                                  "CONTENT_", "REDIRECT_", "LD_"};
  for (std::string_view p : prefixes) {
    // substr clamps when name is shorter than the prefix, so "LD" is compared whole and does not
    // match "LD_".
    if (name.substr(0, p.size()) == p) return true;
  }
  static constexpr std::string_view names[] = {"QUERY_STRING", "AUTH_TYPE",   "GATEWAY_INTERFACE", "PATH_INFO",
                                               "PATH_TRANSLATED", "DOCUMENT_ROOT", "HTTPS", "QX_CONFIG"};
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

// Fills *problem and returns false, so each error path is a single return; problem must not be
// null.
bool fail(SettingsFileProblem* problem, const std::string& file, int line, const std::string& what) {
  problem->file = file;
  problem->line = line;
  problem->what = what;
  return false;
}

}  // namespace

// Only a to z are raised; any other char is appended unchanged, so 'd' and 'D' both give
// "QX_DRIVE_D".
std::string driveSettingName(char letter) {
  std::string name = "QX_DRIVE_";
  name += static_cast<char>(letter >= 'a' && letter <= 'z' ? letter - 'a' + 'A' : letter);
  return name;
}

// Works in two passes: every line is parsed and checked into settings first, and only when the
// whole text is valid are they put into the environment, so a malformed line anywhere applies
// nothing.
bool applySettingsText(const std::string& file, const std::string& text, SettingsFileProblem* problem) {
  std::vector<Setting> settings;
  std::string_view rest = text;
  int lineNumber = 0;
  while (!rest.empty()) {
    ++lineNumber;
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // With no '\n' left the last line is the rest; a final '\n' empties rest, so no extra empty
    // line is counted.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Checked before trimming: setenv takes C strings, and a zero byte would silently cut the
    // value short.
    if (line.find('\0') != std::string_view::npos) return fail(problem, file, lineNumber, "the line holds a zero byte");
    line = trimmed(line);
    // Only a leading '#' or ';' marks a comment; one later in the line stays part of the value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The split is at the first '=', so a value may itself hold '='.
    size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      return fail(problem, file, lineNumber, "'" + std::string(line) + "' is not of the form NAME = value");
    std::string_view name = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    // One pair of enclosing quotes is removed, with no escapes: "\"a b\"" gives a b, while a lone
    // quote character stays as it is.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string settingName;
    // "d: = /srv/gateway/d" becomes QX_DRIVE_D=/srv/gateway/d; only the value's first character is
    // checked for '/'.
    if (name.size() == 2 && isLetter(name[0]) && name[1] == ':') {
      if (value.empty() || value[0] != '/')
        return fail(problem, file, lineNumber,
                    "drive " + std::string(name) + " must be mapped to an absolute host directory, such as /srv/gateway/d");
      settingName = driveSettingName(name[0]);
    } else if (isUpperName(name)) {
      if (isRequestVariable(name))
        return fail(problem, file, lineNumber,
                    std::string(name) + " is set by the web server for each request, not by this file");
      settingName = name;
    } else {
      return fail(problem, file, lineNumber,
                  "'" + std::string(name) +
                      "' is neither a setting name in capitals (such as QX_DRIVES) nor a drive letter (such as d:)");
    }
    // Duplicates are found by environment name, so "d:" and "D:", or "d:" and a QX_DRIVE_D line,
    // clash.
    for (const Setting& earlier : settings) {
      if (earlier.name == settingName)
        return fail(problem, file, lineNumber,
                    std::string(name) + " is set a second time (first on line " + std::to_string(earlier.line) + ")");
    }
    settings.push_back({std::move(settingName), std::string(value), lineNumber});
  }
  // overwrite 0: a name the environment already has keeps its value, and this line leaves it
  // alone.
  for (const Setting& s : settings) setenv(s.name.c_str(), s.value.c_str(), 0);
  return true;
}

bool applySettingsFile(SettingsFileProblem* problem) {
  const char* file = getenv("QX_CONFIG");
  // An unset or empty QX_CONFIG means no file: success with nothing applied.
  if (file == nullptr || *file == '\0') return true;
  std::string name = file;  // the environment may change below
  // O_CLOEXEC keeps this descriptor from reaching any program started while it is open.
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(problem, name, 0, std::string("it cannot be opened: ") + strerror(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may change it.
      int error = errno;
      close(fd);
      return fail(problem, name, 0, std::string("it cannot be read: ") + strerror(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Checked after each append, so at most one 16384-byte buffer is read past 1 << 20 bytes
    // before giving up.
    if (text.size() > kMaxSettingsFileSize) {
      close(fd);
      return fail(problem, name, 0, "it is larger than 1 MB, which no configuration file of this console is");
    }
  }
  close(fd);
  return applySettingsText(name, text, problem);
}
