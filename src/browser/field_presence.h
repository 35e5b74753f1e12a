// field_presence.h: whether a form field of a given name was submitted,
// whatever its value (check boxes of the database and test-center pages).
#pragma once

// True when a form field named exactly name (byte for byte, case-sensitive)
// was submitted; false otherwise and when the names cannot be listed.
bool isFieldSubmitted(const char* name);
// True when some submitted field name starts with prefix.
bool isFieldPrefixSubmitted(const char* prefix);
