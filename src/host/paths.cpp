// paths.cpp: gateway paths to host paths, and Windows command-line splitting.
#include "host/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

// An empty QX_DRIVES counts as unset, so the fixed default is returned instead.
std::string drivesRoot() {
  const char* root = getenv("QX_DRIVES");
  return (root && *root) ? std::string(root) : std::string("/var/lib/qxportal/drives");
}

void pinDrivesRoot() {
  const char* root = getenv("QX_DRIVES");
  // Only a non-empty relative value is rewritten; an absolute or missing one stays as it is, and
  // so does any value when getcwd fails. Example: current directory /srv and QX_DRIVES=data gives
  // /srv/data.
  if (!root || !*root || root[0] == '/') return;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return;
  std::string absolute = std::string(cwd) + "/" + root;
  setenv("QX_DRIVES", absolute.c_str(), 1);
}

std::string driveHostRoot(char letter) {
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // Builds the variable name from the upper-case letter, so 'd' and 'D' both read QX_DRIVE_D.
  const char name[] = {'Q', 'X', '_', 'D', 'R', 'I', 'V', 'E', '_', upper, '\0'};
  const char* mapped = getenv(name);
  std::string root;
  if (mapped && *mapped) {
    root = mapped;
  } else {
    // Trailing slashes come off before the lower-case letter is added. Example: root "/drives//"
    // and letter 'D' give "/drives/d".
    root = drivesRoot();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    root += '/';
    root += static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool isDrivePath(std::string_view text) {
  // The separator after the colon is required, so "d:" and "d:x" are not drive paths.
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
}

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The entry of directory dir that names component: the exact name when it
// exists, else the first entry (in byte order) equal without regard to ASCII
// case, else the component as given.
std::string resolveComponent(const std::string& dir, const std::string& component) {
  // "." and ".." are returned without any lookup.
  if (component == "." || component == "..") return component;
  // An empty dir means the current directory, and a dir of "/" avoids a doubled slash.
  std::string exact = dir.empty() ? component : (dir == "/" ? "/" + component : dir + "/" + component);
  struct stat st;
  // lstat is used, so an exact name that is a dangling link still counts as existing.
  if (lstat(exact.c_str(), &st) == 0) return component;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return component;
  std::string best;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    // Keeping the smallest match makes the result independent of readdir order. Example: with
    // "LOG" and "Log" present, "log" resolves to "LOG", since 'O' sorts before 'o'.
    if (equalsIgnoringAsciiCase(name, component) && (best.empty() || name < best)) best = name;
  }
  closedir(d);
  return best.empty() ? component : best;
}

}  // namespace

std::string hostPath(std::string_view gatewayPath) {
  std::string result;
  std::string_view rest = gatewayPath;
  // Only a letter and colon are needed here, so "d:x" also starts at the drive's host root.
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    result = driveHostRoot(rest[0]);
    rest.remove_prefix(2);
  } else if (!rest.empty() && isSeparator(rest[0])) {
    result = "/";
  }
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && isSeparator(rest[pos])) ++pos;
    size_t end = pos;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    if (end > pos) {
      std::string component(rest.substr(pos, end - pos));
      // Each component is resolved inside the path built so far. Once a component is missing,
      // later ones find no directory to open and stay as given.
      std::string name = resolveComponent(result, component);
      if (!result.empty() && result.back() != '/') result += '/';
      result += name;
    }
    pos = end;
  }
  // Empty input stays empty.
  if (result.empty()) result = gatewayPath.empty() ? "" : ".";
  return result;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (true) {
    while (i < n && isBlank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool inQuotes = false;
    // A blank ends the argument only outside quotes.
    while (i < n && (inQuotes || !isBlank(line[i]))) {
      char c = line[i];
      if (c == '\\') {
        size_t slashes = 0;
        // The whole run of backslashes is counted first, because its meaning depends on whether a
        // quote follows. Example: three backslashes and a quote give one backslash and a literal
        // quote.
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // 2n backslashes + quote: n backslashes, quote toggles;
          // 2n+1 backslashes + quote: n backslashes and a literal quote.
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (inQuotes && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          i += 2;
          continue;
        }
        // Quotes toggle grouping without adding a character, and the argument is pushed even when
        // empty. So `x "" y` splits into "x", "" and "y".
        inQuotes = !inQuotes;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string quoteArgument(std::string_view path) {
  // Only a blank or tab triggers quoting; any other path is returned unchanged.
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(path);
  // Backslashes at the end are doubled so that the closing quote stays a
  // quote ("c:\my dir\" would otherwise end in an escaped quote).
  size_t trailing = 0;
  while (trailing < path.size() && path[path.size() - 1 - trailing] == '\\') ++trailing;
  std::string quoted = "\"";
  quoted.append(path);
  // Example: `c:\my dir\` becomes `"c:\my dir\\"`.
  quoted.append(trailing, '\\');
  quoted += '"';
  return quoted;
}

namespace {

// The host path with the symbolic links of its existing part resolved; the
// part that does not exist yet is appended as it stands.
std::string resolvedHostPath(const std::string& path) {
  std::string existing = path, rest;
  for (;;) {
    char real[PATH_MAX];
    // Components are dropped from the end until realpath succeeds, and then the dropped tail is
    // added back. Example: if /a/b links to /x, then /a/b/new/f gives /x/new/f.
    if (realpath(existing.c_str(), real)) return std::string(real) + rest;
    size_t slash = existing.find_last_of('/');
    // When no slash is left, or only the first component remains, the input is returned
    // unresolved.
    if (slash == std::string::npos || slash == 0) return path;
    rest = existing.substr(slash) + rest;
    existing.erase(slash);
  }
}

bool atOrBelow(const std::string& path, const std::string& root) {
  // The boundary check keeps "/srv/web2" from counting as inside "/srv/web". A root ending in '/',
  // which is only "/", contains every absolute path.
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root.back() == '/' || path[root.size()] == '/'));
}

}  // namespace

bool hostPathWithin(const std::string& path, const std::string& directory) {
  auto folded = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  // Both sides are resolved first and then folded to lower case with trailing slashes trimmed, so
  // "/Data/LOG/" and "/data/log" compare equal.
  return atOrBelow(folded(resolvedHostPath(path)), folded(resolvedHostPath(directory)));
}

ConfinedPath confineRequestPath(std::string_view field, std::string_view gatewayPath, bool writeTarget,
                                size_t maxLength) {
  // A caller can only tighten the limit, never raise it above kMaxRequestPathLength.
  maxLength = std::min(maxLength, kMaxRequestPathLength);
  ConfinedPath result;
  const std::string shown(gatewayPath);
  auto refuse = [&](const std::string& why) {
    result.message = "Field " + std::string(field) + " refused: " + why;
    return result;
  };
  if (gatewayPath.empty()) return refuse("no path given");
  if (gatewayPath.size() > maxLength)
    return refuse("the path has " + std::to_string(gatewayPath.size()) + " characters, more than " +
                  std::to_string(maxLength));
  // An embedded NUL would cut the string at the system call, so the host would see a different
  // path from the one checked.
  if (gatewayPath.find('\0') != std::string_view::npos || !isDrivePath(gatewayPath))
    return refuse("'" + shown + "' is not a drive-letter path such as d:\\Export");
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(gatewayPath[0])));
  struct stat st;
  std::string driveRoot = driveHostRoot(letter);
  // stat follows links, and the drive root must exist as a directory.
  if (stat(driveRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return refuse("drive " + std::string(1, gatewayPath[0]) + ": of '" + shown + "' is not a drive of this gateway");

  // "." and ".." are taken out by name, so that the path used is the path
  // checked (the host would resolve ".." after following links).
  std::vector<std::string_view> kept;
  bool rewritten = false;
  // Scanning starts after "X:".
  size_t pos = 2;
  while (pos < gatewayPath.size()) {
    while (pos < gatewayPath.size() && isSeparator(gatewayPath[pos])) ++pos;
    size_t end = pos;
    while (end < gatewayPath.size() && !isSeparator(gatewayPath[end])) ++end;
    std::string_view component = gatewayPath.substr(pos, end - pos);
    pos = end;
    if (component.empty()) continue;
    if (component == ".") {
      rewritten = true;
    } else if (component == "..") {
      // A ".." with nothing kept would climb above the drive root. Example: "d:\a\..\.." pops "a"
      // and then refuses.
      if (kept.empty()) return refuse("'" + shown + "' leaves drive " + std::string(1, gatewayPath[0]) + ":");
      kept.pop_back();
      rewritten = true;
    } else {
      kept.push_back(component);
    }
  }
  // The path is rebuilt with backslashes only when "." or ".." were removed; otherwise the
  // original spelling is kept. Example: "d:/a/./b" becomes "d:\a\b".
  if (rewritten) {
    result.gatewayPath.assign(gatewayPath.substr(0, 2));
    result.gatewayPath += '\\';
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) result.gatewayPath += '\\';
      result.gatewayPath += kept[i];
    }
  } else {
    result.gatewayPath = shown;
  }
  result.hostPath = hostPath(result.gatewayPath);

  if (writeTarget) {
    std::string target = resolvedHostPath(result.hostPath);
    // The web root is resolved the same way as the target, so links on either side lead to the
    // same comparison.
    std::string webRoot = resolvedHostPath(hostPath(kWebDocumentRoot));
    if (atOrBelow(target, webRoot))
      return refuse("'" + shown + "' lies in the web server's document root " + kWebDocumentRoot +
                    ", where written files could be downloaded");
  }
  result.ok = true;
  return result;
}
