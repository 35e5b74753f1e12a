// fuzz_urlencoded.cpp: the URL-encoded decoder (query strings and bodies)
// and the lookup of every field it produced.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cgi/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (buildHexTable(), true);
  (void)ready;
  const char* text = reinterpret_cast<const char*>(data);

  // urlDecode never writes more than it reads, and ends its text with a zero.
  if (char* decoded = urlDecode(text, size)) {
    if (strlen(decoded) > size) abort();
    free(decoded);
  }

  if (parseUrlEncoded(text, size) != DECODE_OK) abort();
  char buffer[256];
  for (form_entry_t* e = formEntries; e; e = e->next) {
    if (static_cast<size_t>(e->valueLength) != strlen(e->value)) abort();
    getFormString(e->name, buffer, sizeof buffer);
  }
  freeFormEntries();
  return 0;
}
