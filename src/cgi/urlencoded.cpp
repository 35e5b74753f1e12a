// urlencoded.cpp: decoding of URL-encoded form data (query string or body).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cgi/request.h"

namespace {

char* emptyText() { return static_cast<char*>(calloc(1, 1)); }

}  // namespace

bool appendFormEntry(char* name, char* value, int32_t valueLength, char* fileName, char* contentType,
                     char* tempFileName) {
  form_entry_t* entry = nullptr;
  if (name && value && fileName && contentType && tempFileName)
    entry = static_cast<form_entry_t*>(malloc(sizeof(form_entry_t)));
  if (!entry) {
    free(name);
    free(value);
    free(fileName);
    free(contentType);
    free(tempFileName);
    return false;
  }
  *entry = form_entry_t{name, value, valueLength, fileName, contentType, tempFileName, nullptr};
  // The entry is complete before it is linked: a signal handler may walk
  // the list to delete upload files.
  std::atomic_signal_fence(std::memory_order_release);
  // The tail is remembered so that a form of many fields (a long selection of
  // ticked rows) is built in linear time; it is trusted only while the list
  // still has the head it was built on.
  static form_entry_t* head = nullptr;
  static form_entry_t* tail = nullptr;
  if (!formEntries) {
    formEntries = entry;
  } else {
    if (head != formEntries || !tail) tail = formEntries;
    while (tail->next) tail = tail->next;
    tail->next = entry;
  }
  head = formEntries;
  tail = entry;
  return true;
}

char* urlDecode(const char* start, size_t length) {
  char* out = static_cast<char*>(malloc(length + 1));
  if (!out) return nullptr;
  enum { PLAIN, FIRST_DIGIT, SECOND_DIGIT } state = PLAIN;
  int high = 0;
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(start[i]);
    switch (state) {
      case PLAIN:
        if (c == '%') {
          state = FIRST_DIGIT;
        } else {
          out[n++] = c == '+' ? ' ' : static_cast<char>(c);
        }
        break;
      case FIRST_DIGIT:
        high = hexDigitValue[c] * 16;
        state = SECOND_DIGIT;
        break;
      case SECOND_DIGIT:
        out[n++] = static_cast<char>(high + hexDigitValue[c]);
        state = PLAIN;
        break;
    }
  }
  out[n] = '\0';  // an escape cut off by the end writes nothing
  return out;
}

int parseUrlEncoded(const char* start, size_t length) {
  const char* end = start + length;
  const char* pos = start;
  while (pos < end) {
    // The search for "=" does not stop at "&": a piece without "=" joins the
    // name of the next pair; a trailing one is ignored.
    const char* equals = static_cast<const char*>(memchr(pos, '=', static_cast<size_t>(end - pos)));
    if (!equals) return DECODE_OK;
    const char* valueStart = equals + 1;
    const char* amp = static_cast<const char*>(memchr(valueStart, '&', static_cast<size_t>(end - valueStart)));
    const char* valueEnd = amp ? amp : end;
    char* name = urlDecode(pos, static_cast<size_t>(equals - pos));
    char* value = name ? urlDecode(valueStart, static_cast<size_t>(valueEnd - valueStart)) : nullptr;
    int32_t valueLength = value ? static_cast<int32_t>(strlen(value)) : 0;
    if (!appendFormEntry(name, value, valueLength, emptyText(), emptyText(), emptyText())) return DECODE_NO_MEMORY;
    if (!amp) return DECODE_OK;
    pos = amp + 1;
  }
  return DECODE_OK;
}

int decodeQueryString() {
  size_t length = strlen(requestEnv.queryString);
  if (requestEnv.contentLength <= 0) return DECODE_OK;
  if (static_cast<size_t>(requestEnv.contentLength) < length) length = static_cast<size_t>(requestEnv.contentLength);
  return parseUrlEncoded(requestEnv.queryString, length);
}

int readUrlEncodedBody() {
  if (requestEnv.contentLength <= 0) return DECODE_OK;
  size_t want = static_cast<size_t>(requestEnv.contentLength);
  char* body = static_cast<char*>(malloc(want));
  if (!body) return DECODE_NO_MEMORY;
  // One logical read of exactly the declared length; a pipe may deliver it in
  // pieces, so read until it is complete or the body ends.
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(requestBodyFd, body + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < want) {
    free(body);
    return DECODE_IO_ERROR;
  }
  int result = parseUrlEncoded(body, want);
  free(body);
  return result;
}
