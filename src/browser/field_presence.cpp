// field_presence.cpp: presence test over the submitted field names.
#include "browser/field_presence.h"

#include <cstring>

#include "cgi/request.h"

bool isFieldSubmitted(const char* name) {
  char** names = nullptr;
  if (getFormEntryNames(&names) != FORM_OK || names == nullptr) return false;
  bool found = false;
  for (char** n = names; *n != nullptr; ++n) {
    if (strcmp(*n, name) == 0) {
      found = true;
      break;
    }
  }
  freeStringArray(names);
  return found;
}
