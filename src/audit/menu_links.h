// menu_links.h: links and buttons of the console's HTML that lead to an
// action the user's role does not allow are shown as unavailable.
#pragma once
#include <string>

#include "audit/roles.h"

// The role an action needs (kv1 and kv2 of a link).
using RoleOfAction = Role (*)(const char* action, const char* what);
// The action a form button's name (an action field) runs, or null.
using ActionOfField = const char* (*)(const char* field);

// html with every <a href="...qxportal.exe?kv1=...">, and every submit
// button named by an action field, whose action needs more than role,
// marked: the link loses its href and gains the class "unavailable",
// aria-disabled and a title naming the role; the button is disabled.
std::string markUnavailableActions(const std::string& html, Role role, RoleOfAction roleOf,
                                   ActionOfField actionOfField);
