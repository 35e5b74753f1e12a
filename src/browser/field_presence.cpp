// field_presence.cpp: presence test over the submitted field names.
#include "browser/field_presence.h"

#include <cstring>

#include "cgi/request.h"

namespace {

// True when some submitted field name meets the test.
template <typename Test>
bool anySubmittedName(Test test) {
  char** names = nullptr;
  if (getFormEntryNames(&names) != FORM_OK || names == nullptr) return false;
  bool found = false;
  for (char** n = names; *n != nullptr && !found; ++n) found = test(*n);
  freeStringArray(names);
  return found;
}

}  // namespace

bool isFieldSubmitted(const char* name) {
  return anySubmittedName([name](const char* n) { return strcmp(n, name) == 0; });
}

bool isFieldPrefixSubmitted(const char* prefix) {
  const size_t length = strlen(prefix);
  return anySubmittedName([prefix, length](const char* n) { return strncmp(n, prefix, length) == 0; });
}
