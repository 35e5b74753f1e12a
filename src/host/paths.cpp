// paths.cpp: gateway paths to host paths, and Windows command-line splitting.
#include "host/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

std::string drivesRoot() {
  const char* root = getenv("QX_DRIVES");
  return (root && *root) ? std::string(root) : std::string("/var/lib/qxportal/drives");
}

bool isDrivePath(std::string_view text) {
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
  if (component == "." || component == "..") return component;
  std::string exact = dir.empty() ? component : (dir == "/" ? "/" + component : dir + "/" + component);
  struct stat st;
  if (lstat(exact.c_str(), &st) == 0) return component;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return component;
  std::string best;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (equalsIgnoringAsciiCase(name, component) && (best.empty() || name < best)) best = name;
  }
  closedir(d);
  return best.empty() ? component : best;
}

}  // namespace

std::string hostPath(std::string_view gatewayPath) {
  std::string result;
  std::string_view rest = gatewayPath;
  if (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') {
    result = drivesRoot();
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    result += '/';
    result += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[0])));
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
      std::string name = resolveComponent(result, component);
      if (!result.empty() && result.back() != '/') result += '/';
      result += name;
    }
    pos = end;
  }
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
    while (i < n && (inQuotes || !isBlank(line[i]))) {
      char c = line[i];
      if (c == '\\') {
        size_t slashes = 0;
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
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(path);
  // Backslashes at the end are doubled so that the closing quote stays a
  // quote ("c:\my dir\" would otherwise end in an escaped quote).
  size_t trailing = 0;
  while (trailing < path.size() && path[path.size() - 1 - trailing] == '\\') ++trailing;
  std::string quoted = "\"";
  quoted.append(path);
  quoted.append(trailing, '\\');
  quoted += '"';
  return quoted;
}
