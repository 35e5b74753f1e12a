// multipart.h: the pieces of the multipart/form-data decoder, open to tests.
//
// The body is read strictly in order and never beyond contentLength bytes.
// Bytes the decoder has to look at again go into a small put-back store that
// is delivered before any further byte of the body.
#pragma once
#include <cstdint>
#include <cstdio>

#include "cgi/request.h"

struct body_reader_t {
  // Put-back store: a circular queue, empty when the two indexes are equal.
  unsigned char store[1024] = {};
  int readIndex = 0;
  int writeIndex = 0;
  int32_t taken = 0;  // bytes delivered from the request body so far

  // Read-ahead of the request body. fd reads never ask for more than
  // limit - fetched bytes, so nothing past the declared body is consumed.
  int fd = 0;
  int32_t limit = 0;    // contentLength
  int32_t fetched = 0;  // bytes read from fd
  size_t aheadPos = 0;
  size_t aheadLength = 0;
  unsigned char ahead[1 << 17] = {};
};

// Prepares a reader over fd for a body of contentLength bytes.
void initBodyReader(body_reader_t* reader, int fd, int32_t contentLength);

// Delivers up to n bytes: put-back bytes first, then body bytes. Returns how
// many were delivered, or -1 when none could be (end of data) and n was not 0.
int readBody(body_reader_t* reader, unsigned char* dest, int n);

// Puts bytes back, to be delivered again in the same order before any
// byte not yet delivered, including bytes put back earlier and not yet
// taken again (a put-back is an "unread": the latest comes out first). False (nothing stored) if they do not fit the store;
// the decoder never puts back more than the boundary text at once.
bool unreadBody(body_reader_t* reader, const unsigned char* bytes, int n);

// Reads content up to and including the next occurrence of pattern (the
// boundary text "\r\n--<boundary>", or without its "\r\n" for the first
// boundary: the caller passes the pattern it wants), then the two bytes after
// it (put back when they start the closing "--"). Content goes to out when
// given, else to a new malloc'ed zero-terminated *value when value is given,
// else nowhere; *length (when given) is the number of content bytes.
// DECODE_OK, DECODE_NO_MEMORY, or DECODE_IO_ERROR when the data ends first
// (then *value is null and *length 0).
int readToBoundary(body_reader_t* reader, const char* pattern, FILE* out, char** value, int32_t* length);

// Reads one header line ("Name: value", ended by "\n", "\r\n" or a lone
// "\r") into name and value, each cut to its size - 1. True when both are
// non-empty; false at once when the data ends inside the line.
bool readHeaderLine(body_reader_t* reader, char* name, int nameSize, char* value, int valueSize);

// Splits a header value such as `form-data; name="a"; filename="b"` into its
// main value and the attributes named in attributeNames (null-terminated
// list, matched without regard to case); attributeValues[i] receives the
// value of attributeNames[i]. Every buffer has `size` bytes.
void parseHeaderValue(const char* headerValue, char* mainValue, const char* const* attributeNames,
                      char* const* attributeValues, int size);

// Creates a fresh temporary file for an upload: exclusive creation, mode
// 0600, in $TMPDIR (when it is an absolute path) or /tmp. On success the
// name is in buffer and *file is open for reading and writing. When the
// directory refuses new files, returns 0 with *file null and buffer empty
// (the content then stays in memory); DECODE_IO_ERROR when no fresh name
// could be found.
int makeTempName(char* buffer, size_t size, FILE** file);
