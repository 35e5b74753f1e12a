// form_lookup.cpp: the lookups through which every page reads the form.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cgi/request.h"
#include "html/page.h"

namespace {

// The entries whose name occurs in no earlier entry, in list order. A set
// keeps this linear: a selection may submit thousands of distinct names.
bool firstAppearances(std::vector<const form_entry_t*>& out) {
  try {
    std::unordered_set<std::string_view> seen;
    for (const form_entry_t* e = formEntries; e; e = e->next) {
      if (seen.insert(e->name).second) out.push_back(e);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

form_entry_t* findFormEntry(const char* name) {
  for (form_entry_t* e = formEntries; e; e = e->next) {
    if (strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

int getFormString(const char* name, char* buffer, int size) {
  buffer[0] = '\0';
  const form_entry_t* entry = findFormEntry(name);
  if (!entry) return FORM_NOT_FOUND;
  const int room = size - 1;  // bytes before the terminating zero
  int written = 0;
  int carriageReturns = 0, lineFeeds = 0;
  // Each unbroken run of "\r" and "\n" becomes as many line feeds as the
  // larger of its two counts: "\r\n" -> "\n", "\r\r\n" -> "\n\n".
  auto flushRun = [&]() -> bool {
    int feeds = carriageReturns > lineFeeds ? carriageReturns : lineFeeds;
    carriageReturns = lineFeeds = 0;
    for (; feeds > 0; --feeds) {
      if (written >= room) return false;
      buffer[written++] = '\n';
    }
    return true;
  };
  bool truncated = false;
  for (const char* p = entry->value; *p && !truncated; ++p) {
    if (*p == '\r') {
      ++carriageReturns;
    } else if (*p == '\n') {
      ++lineFeeds;
    } else if (!flushRun() || written >= room) {
      truncated = true;
    } else {
      buffer[written++] = *p;
    }
  }
  if (!truncated && !flushRun()) truncated = true;
  buffer[written] = '\0';
  if (truncated) return FORM_TRUNCATED;
  return written == 0 ? FORM_EMPTY : FORM_OK;
}

int getFormEntryNames(char*** names) {
  *names = nullptr;
  std::vector<const form_entry_t*> distinct;
  if (!firstAppearances(distinct)) return FORM_NO_MEMORY;
  char** array = static_cast<char**>(calloc(distinct.size() + 1, sizeof(char*)));
  if (!array) return FORM_NO_MEMORY;
  for (size_t slot = 0; slot < distinct.size(); ++slot) {
    array[slot] = strdup(distinct[slot]->name);
    if (!array[slot]) {
      freeStringArray(array);
      return FORM_NO_MEMORY;
    }
  }
  *names = array;
  return FORM_OK;
}

int freeStringArray(char** names) {
  if (!names) return 0;
  for (char** p = names; *p; ++p) free(*p);
  free(names);
  return 0;
}

void listFormFieldNames() {
  pagef(stdout, "List of All Submitted Form Field Names:<p>\n");
  char** names = nullptr;
  if (getFormEntryNames(&names) != FORM_OK) return;
  pagef(stdout, "<ul>\n");
  for (char** p = names; *p; ++p) pagef(stdout, "<li>%s\n", *p);
  pagef(stdout, "</ul>\n");
  freeStringArray(names);
}

std::string formValue(const char* name) {
  const form_entry_t* entry = findFormEntry(name);
  return entry && entry->value ? std::string(entry->value) : std::string();
}
