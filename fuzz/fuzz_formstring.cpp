// fuzz_formstring.cpp: getFormString over any value and any buffer size, and
// the list of distinct field names. First byte: the buffer size (1..256);
// the rest is URL-encoded form data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cgi/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (buildHexTable(), true);
  (void)ready;
  if (size < 1) return 0;
  const int bufferSize = data[0] + 1;
  if (parseUrlEncoded(reinterpret_cast<const char*>(data + 1), size - 1) != DECODE_OK) abort();

  // An exact-size heap buffer, so that a write past its end is caught.
  std::vector<char> exact(static_cast<size_t>(bufferSize));
  for (form_entry_t* e = formEntries; e; e = e->next) {
    int result = getFormString(e->name, exact.data(), bufferSize);
    size_t length = strnlen(exact.data(), exact.size());
    if (length >= exact.size()) abort();  // not terminated inside the buffer
    if (result == FORM_EMPTY && length != 0) abort();
    if (result == FORM_OK && length == 0) abort();
    if (result != FORM_OK && result != FORM_EMPTY && result != FORM_TRUNCATED) abort();
  }
  // Any name can be sent (%01 included), so the absent field is checked
  // only when the input did not name it.
  const char* absent = "\x01no such field";
  char missing[8];
  if (!findFormEntry(absent) && (getFormString(absent, missing, sizeof missing) != FORM_NOT_FOUND || missing[0]))
    abort();

  char** names = nullptr;
  if (getFormEntryNames(&names) != FORM_OK) abort();
  for (char** p = names; *p; ++p) {
    if (!findFormEntry(*p)) abort();
  }
  freeStringArray(names);
  freeFormEntries();
  return 0;
}
