// roles.cpp: the roles file and the request's role.
#include "audit/roles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cgi/request.h"
#include "host/files.h"

namespace {

// Holds the access of the current process. The first requestAccess fills it and
// forgetRequestAccess empties it.
std::optional<request_access_t> cached;

// Strips spaces and tabs at both ends and a trailing '\r', so roles files with CRLF line ends
// work.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

request_access_t computeAccess() {
  request_access_t access;
  access.user = requestEnv.remoteUser ? requestEnv.remoteUser : "";
  const char* file = getenv("QX_ROLES_FILE");
  // Without enforcement the role stays the struct's default, Admin, and accessAllows allows
  // everything.
  if (access.user.empty() || !file || !*file) return access;  // no login or no roles: as always
  access.enforced = true;
  // Viewer is set before reading, so an unreadable file leaves the user a viewer with problem set.
  access.role = Role::Viewer;
  FILE* f = gwFopen(file, "r");
  if (!f) {
    access.problem = std::string("the roles file ") + file + " cannot be read: " + strerror(errno);
    return access;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < (1 << 20)) text.append(buffer, n);
  fclose(f);
  access.role = roleInText(text, access.user);
  return access;
}

}  // namespace

const char* roleName(Role role) {
  switch (role) {
    case Role::Viewer: return "viewer";
    case Role::Operator: return "operator";
    case Role::Admin: return "admin";
  }
  // A value outside the three enumerators also reads as "viewer".
  return "viewer";
}

bool parseRoleName(std::string_view word, Role& role) {
  if (word == "viewer") role = Role::Viewer;
  else if (word == "operator") role = Role::Operator;
  else if (word == "admin") role = Role::Admin;
  else return false;
  return true;
}

Role roleInText(std::string_view text, std::string_view user) {
  size_t start = 0;
  // The <= lets a last line without a trailing newline be read; start then passes the end and the
  // loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t gap = line.find_first_of(" \t");
    // A line holding only a name is skipped. Example: "ops operator" makes user "ops" an operator,
    // while "ops boss" makes them a viewer.
    if (gap == std::string_view::npos) continue;
    // Names are compared exactly, case included.
    if (line.substr(0, gap) != user) continue;
    Role role;
    return parseRoleName(trimmed(line.substr(gap)), role) ? role : Role::Viewer;
  }
  return Role::Viewer;
}

const request_access_t& requestAccess() {
  if (!cached) cached = computeAccess();
  return *cached;
}

void forgetRequestAccess() { cached.reset(); }

bool accessAllows(Role needed) {
  const request_access_t& a = requestAccess();
  // When roles are not enforced, every action is allowed.
  return !a.enforced || static_cast<int>(a.role) >= static_cast<int>(needed);
}
