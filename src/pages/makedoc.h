// makedoc.h: the page builder.
#pragma once

// Writes the body of the page for action with its argument what. True when
// the action is in the table and the template file could be opened.
bool makeDoc(const char* action, const char* what);
