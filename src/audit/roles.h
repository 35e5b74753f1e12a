// roles.h: who may do what. The roles file (QX_ROLES_FILE, a gateway or host
// path) holds one "user role" per line; roles are viewer, operator, admin,
// each allowed what the one before is and more. Lines starting with "#" and
// blank lines are ignored. A logged-in user (REMOTE_USER) missing from the
// file is a viewer. Without a login, or without a roles file configured,
// roles are not in force and every request acts as it always did.
#pragma once
#include <string>
#include <string_view>

enum class Role { Viewer = 0, Operator = 1, Admin = 2 };

const char* roleName(Role role);
bool parseRoleName(std::string_view word, Role& role);

// The role of user in the text of a roles file (the first line naming the
// user decides; an unknown role word makes that line count as viewer).
Role roleInText(std::string_view text, std::string_view user);

// The request's access: whether roles are in force, the user and the role.
struct request_access_t {
  bool enforced = false;
  std::string user;
  Role role = Role::Admin;
  std::string problem;  // the roles file could not be read (the user then is a viewer)
};
// Computed once per process from REMOTE_USER and QX_ROLES_FILE.
const request_access_t& requestAccess();
// For tests that run several requests in one process.
void forgetRequestAccess();

// True when the request may run an action that needs role.
bool accessAllows(Role needed);
