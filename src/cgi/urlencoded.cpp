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

namespace {

// A decoder fed the form data piece by piece, so that a body is decoded as
// it is read and never held whole beside what it decodes to. A name runs to
// the next "=" (an "&" before it joins the name: a piece without "=" joins
// the name of the next pair, a trailing one is ignored); a value runs to the
// next "&". An escape cut off by the end of its name or value writes nothing.
struct url_form_decoder_t {
  enum { NAME, VALUE } part = NAME;
  enum { PLAIN, FIRST_DIGIT, SECOND_DIGIT } escape = PLAIN;
  int high = 0;
  char* text = nullptr;  // the name or value being decoded
  size_t length = 0, capacity = 0;
  char* name = nullptr;  // the finished name while its value is decoded
  bool failed = false;
};

bool putDecoded(url_form_decoder_t& d, char c) {
  if (d.length + 1 >= d.capacity) {
    size_t capacity = d.capacity ? d.capacity * 2 : 64;
    char* grown = static_cast<char*>(realloc(d.text, capacity));
    if (!grown) return false;
    d.text = grown;
    d.capacity = capacity;
  }
  d.text[d.length++] = c;
  return true;
}

// The decoded text so far as its own string; the decoder starts a new one.
char* takeDecoded(url_form_decoder_t& d) {
  char* out = d.text ? d.text : emptyText();
  if (out) out[d.length] = '\0';
  // Kept for the whole request: no room left over from growing it.
  if (d.text && d.capacity > d.length + 1)
    if (char* fitted = static_cast<char*>(realloc(out, d.length + 1))) out = fitted;
  d.text = nullptr;
  d.length = d.capacity = 0;
  d.escape = url_form_decoder_t::PLAIN;
  return out;
}

bool decodeByte(url_form_decoder_t& d, unsigned char c) {
  switch (d.escape) {
    case url_form_decoder_t::PLAIN:
      if (c == '%') {
        d.escape = url_form_decoder_t::FIRST_DIGIT;
        return true;
      }
      return putDecoded(d, c == '+' ? ' ' : static_cast<char>(c));
    case url_form_decoder_t::FIRST_DIGIT:
      d.high = hexDigitValue[c] * 16;
      d.escape = url_form_decoder_t::SECOND_DIGIT;
      return true;
    case url_form_decoder_t::SECOND_DIGIT:
      d.escape = url_form_decoder_t::PLAIN;
      return putDecoded(d, static_cast<char>(d.high + hexDigitValue[c]));
  }
  return true;
}

bool finishPair(url_form_decoder_t& d) {
  char* value = takeDecoded(d);
  char* name = d.name;
  d.name = nullptr;
  d.part = url_form_decoder_t::NAME;
  int32_t valueLength = value ? static_cast<int32_t>(strlen(value)) : 0;
  return appendFormEntry(name, value, valueLength, emptyText(), emptyText(), emptyText());
}

// Decodes data on from where the last piece ended; a failure stays in d.
void feedFormData(url_form_decoder_t& d, const char* data, size_t size) {
  for (size_t i = 0; i < size && !d.failed; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    bool ok = true;
    if (d.part == url_form_decoder_t::NAME && c == '=') {
      d.name = takeDecoded(d);
      d.part = url_form_decoder_t::VALUE;
      ok = d.name != nullptr;
    } else if (d.part == url_form_decoder_t::VALUE && c == '&') {
      ok = finishPair(d);
    } else {
      ok = decodeByte(d, c);
    }
    d.failed = !ok;
  }
}

// The end of the data: a value in progress ends its pair, a name without
// "=" is dropped.
int finishFormData(url_form_decoder_t& d) {
  if (!d.failed && d.part == url_form_decoder_t::VALUE) d.failed = !finishPair(d);
  bool failed = d.failed;
  free(d.text);
  free(d.name);
  d = url_form_decoder_t{};
  return failed ? DECODE_NO_MEMORY : DECODE_OK;
}

}  // namespace

char* urlDecode(const char* start, size_t length) {
  url_form_decoder_t decoder;
  for (size_t i = 0; i < length; ++i) {
    if (!decodeByte(decoder, static_cast<unsigned char>(start[i]))) {
      free(decoder.text);
      return nullptr;
    }
  }
  return takeDecoded(decoder);
}

int parseUrlEncoded(const char* start, size_t length) {
  url_form_decoder_t decoder;
  feedFormData(decoder, start, length);
  return finishFormData(decoder);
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
  // Exactly the declared length, in pieces as the pipe delivers them.
  url_form_decoder_t decoder;
  char piece[64 * 1024];
  size_t got = 0;
  while (got < want && !decoder.failed) {
    size_t ask = want - got < sizeof piece ? want - got : sizeof piece;
    ssize_t n = read(requestBodyFd, piece, ask);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    feedFormData(decoder, piece, static_cast<size_t>(n));
  }
  const bool torn = got < want && !decoder.failed;
  int result = finishFormData(decoder);
  if (result == DECODE_OK && !torn) return DECODE_OK;
  // A torn body leaves no fields: a half of a form must not act as a form.
  freeFormEntries();
  return torn ? DECODE_IO_ERROR : result;
}
