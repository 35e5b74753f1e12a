// multipart.cpp: decoding of multipart/form-data bodies into form entries;
// uploaded files go to temporary files, never into memory.
#include "cgi/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "host/files.h"
#include "host/signal_cleanup.h"

namespace {

constexpr int kStoreSize = 1024;
constexpr int kTextSize = 1024;  // per-part header texts, cut to 1023
// Stdio buffer of an upload file: the content arrives in pieces between
// carriage returns, which the buffer gathers into large writes.
constexpr size_t kFileBufferSize = 1 << 18;

bool isBlank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space within a header line: line ends excluded, so that skipping
// blanks after the colon never runs into the next line.
bool isLineBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool isAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool storeEmpty(const body_reader_t* r) { return r->readIndex == r->writeIndex; }

// Refills the read-ahead from the body: one read(2) of at most what is left
// of the declared length. False at the end of the body.
bool refill(body_reader_t* r) {
  int32_t left = r->limit - r->fetched;
  if (left <= 0) return false;
  size_t want = sizeof r->ahead;
  if (static_cast<size_t>(left) < want) want = static_cast<size_t>(left);
  for (;;) {
    ssize_t n = read(r->fd, r->ahead, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    r->aheadPos = 0;
    r->aheadLength = static_cast<size_t>(n);
    r->fetched += static_cast<int32_t>(n);
    return true;
  }
}

// One byte, put-back store first; -1 at the end of data.
inline int nextByte(body_reader_t* r) {
  if (!storeEmpty(r)) {
    unsigned char c = r->store[r->readIndex];
    r->readIndex = (r->readIndex + 1) % kStoreSize;
    return c;
  }
  if (r->aheadPos == r->aheadLength && !refill(r)) return -1;
  ++r->taken;
  return r->ahead[r->aheadPos++];
}

void unreadByte(body_reader_t* r, unsigned char c) { unreadBody(r, &c, 1); }

// Where content goes: a file, a growing memory value, or nowhere.
struct Sink {
  FILE* file = nullptr;
  bool toMemory = false;
  char* data = nullptr;
  size_t capacity = 0;
  size_t length = 0;

  // False when the memory value cannot grow (it is then released).
  bool append(const unsigned char* bytes, size_t n) {
    if (file) {
      fwrite(bytes, 1, n, file);  // errors are collected by ferror at the end
    } else if (toMemory) {
      if (length + n + 1 > capacity) {
        size_t grown = capacity;
        while (length + n + 1 > grown) grown *= 2;
        char* bigger = static_cast<char*>(realloc(data, grown));
        if (!bigger) {
          free(data);
          data = nullptr;
          return false;
        }
        data = bigger;
        capacity = grown;
      }
      memcpy(data + length, bytes, n);
    }
    length += n;
    return true;
  }
};

void giveUp(Sink& sink, char** value, int32_t* length) {
  free(sink.data);
  if (value) *value = nullptr;
  if (length) *length = 0;
}

}  // namespace

void initBodyReader(body_reader_t* reader, int fd, int32_t contentLength) {
  reader->readIndex = reader->writeIndex = 0;
  reader->taken = 0;
  reader->fd = fd;
  reader->limit = contentLength < 0 ? 0 : contentLength;
  reader->fetched = 0;
  reader->aheadPos = reader->aheadLength = 0;
}

int readBody(body_reader_t* reader, unsigned char* dest, int n) {
  int delivered = 0;
  while (delivered < n && !storeEmpty(reader)) {
    dest[delivered++] = reader->store[reader->readIndex];
    reader->readIndex = (reader->readIndex + 1) % kStoreSize;
  }
  while (delivered < n) {
    if (reader->aheadPos == reader->aheadLength && !refill(reader)) break;
    size_t part = reader->aheadLength - reader->aheadPos;
    if (part > static_cast<size_t>(n - delivered)) part = static_cast<size_t>(n - delivered);
    memcpy(dest + delivered, reader->ahead + reader->aheadPos, part);
    reader->aheadPos += part;
    reader->taken += static_cast<int32_t>(part);
    delivered += static_cast<int>(part);
  }
  return (delivered == 0 && n != 0) ? -1 : delivered;
}

bool unreadBody(body_reader_t* reader, const unsigned char* bytes, int n) {
  int used = (reader->writeIndex - reader->readIndex + kStoreSize) % kStoreSize;
  if (n < 0 || used + n > kStoreSize - 1) return false;
  // In front of what the store still holds: the bytes put back were taken
  // before those, so they are delivered first.
  for (int i = n - 1; i >= 0; --i) {
    reader->readIndex = (reader->readIndex - 1 + kStoreSize) % kStoreSize;
    reader->store[reader->readIndex] = bytes[i];
  }
  return true;
}

int readToBoundary(body_reader_t* r, const char* pattern, FILE* out, char** value, int32_t* length) {
  const unsigned char* pat = reinterpret_cast<const unsigned char*>(pattern);
  const size_t patternLength = strlen(pattern);
  Sink sink;
  sink.file = out;
  if (!out && value) {
    sink.toMemory = true;
    sink.capacity = 256;
    sink.data = static_cast<char*>(malloc(sink.capacity));
    if (!sink.data) {
      giveUp(sink, value, length);
      return DECODE_NO_MEMORY;
    }
  }
  // Naive search with put-back: on a mismatch after k matched bytes, the
  // first is content and the others are examined again. This finds the first
  // occurrence; content that merely resembles the boundary stays content.
  size_t matched = 0;
  while (matched < patternLength) {
    if (matched == 0 && storeEmpty(r) && r->aheadPos < r->aheadLength) {
      // Fast path over the read-ahead, same result as the byte-wise search:
      // everything before the first full occurrence of the pattern is
      // content; without one, everything but a tail that might begin an
      // occurrence continued by the next read. That content goes to the
      // sink in one piece.
      const unsigned char* from = r->ahead + r->aheadPos;
      size_t available = r->aheadLength - r->aheadPos;
      const void* hit = memmem(from, available, pat, patternLength);
      size_t run = hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - from)
                       : (available >= patternLength ? available - (patternLength - 1) : 0);
      if (run > 0) {
        if (!sink.append(from, run)) {
          giveUp(sink, value, length);
          return DECODE_NO_MEMORY;
        }
        r->aheadPos += run;
        r->taken += static_cast<int32_t>(run);
        continue;
      }
    }
    int c = nextByte(r);
    if (c < 0) {
      giveUp(sink, value, length);
      return DECODE_IO_ERROR;
    }
    if (static_cast<unsigned char>(c) == pat[matched]) {
      ++matched;
      continue;
    }
    if (matched > 0) {
      if (!sink.append(pat, 1)) {
        giveUp(sink, value, length);
        return DECODE_NO_MEMORY;
      }
      // Put back in front: c first, then the matched bytes before it.
      unreadByte(r, static_cast<unsigned char>(c));
      unreadBody(r, pat + 1, static_cast<int>(matched - 1));
      matched = 0;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(c);
    if (!sink.append(&byte, 1)) {
      giveUp(sink, value, length);
      return DECODE_NO_MEMORY;
    }
  }
  // The two bytes after the boundary: "\r\n" ends its line and is dropped;
  // "--" starts the closing boundary and is left for the part loop.
  unsigned char after[2];
  if (readBody(r, after, 2) < 2) {
    giveUp(sink, value, length);
    return DECODE_IO_ERROR;
  }
  if (after[0] == '-') unreadBody(r, after, 2);
  if (sink.toMemory) {
    sink.data[sink.length] = '\0';
    if (char* shrunk = static_cast<char*>(realloc(sink.data, sink.length + 1))) sink.data = shrunk;
    *value = sink.data;
  }
  if (length) *length = static_cast<int32_t>(sink.length);
  return DECODE_OK;
}

bool readHeaderLine(body_reader_t* r, char* name, int nameSize, char* value, int valueSize) {
  int nameLength = 0, valueLength = 0;
  bool separated = false;
  for (;;) {
    int c = nextByte(r);
    if (c < 0) {
      name[0] = value[0] = '\0';
      return false;
    }
    if (c == '\n') break;
    if (c == '\r') {
      int following = nextByte(r);
      if (following >= 0 && following != '\n') unreadByte(r, static_cast<unsigned char>(following));
      break;
    }
    if (!separated) {
      if (c == ':' && nameLength > 0) {
        separated = true;
        int next;
        do next = nextByte(r);
        while (next >= 0 && isLineBlank(static_cast<unsigned char>(next)));
        if (next < 0) {
          name[0] = value[0] = '\0';
          return false;
        }
        unreadByte(r, static_cast<unsigned char>(next));
      } else if (!isBlank(static_cast<unsigned char>(c))) {
        if (nameLength < nameSize - 1) name[nameLength++] = static_cast<char>(c);
      }
    } else if (valueLength < valueSize - 1) {
      // Later colons belong to the value (a file name may hold "C:\").
      value[valueLength++] = static_cast<char>(c);
    }
  }
  name[nameLength] = '\0';
  value[valueLength] = '\0';
  return nameLength > 0 && valueLength > 0;
}

void parseHeaderValue(const char* headerValue, char* mainValue, const char* const* attributeNames,
                      char* const* attributeValues, int size) {
  const int limit = size - 1;
  if (size != 0) {
    for (int i = 0; attributeNames && attributeNames[i]; ++i) attributeValues[i][0] = '\0';
  }
  // Copies a quoted text or a text up to the next ";" from p into out (when
  // out is given) and returns the position of that ";" or the end.
  auto takeValue = [&](const char* p, char* out) {
    int n = 0;
    if (*p == '"') {
      for (++p; *p && *p != '"'; ++p) {
        if (out && n < limit) out[n++] = *p;
      }
      while (*p && *p != ';') ++p;  // whatever follows the closing quote
    } else {
      for (; *p && *p != ';'; ++p) {
        if (out && n < limit) out[n++] = *p;
      }
    }
    if (out && size > 0) out[n] = '\0';
    return p;
  };
  const unsigned char* u = reinterpret_cast<const unsigned char*>(headerValue);
  while (isBlank(*u)) ++u;
  const char* p = takeValue(reinterpret_cast<const char*>(u), mainValue);
  while (*p == ';') {
    ++p;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    char attribute[kTextSize];
    int n = 0;
    for (; isAlnum(static_cast<unsigned char>(*p)); ++p) {
      if (n < kTextSize - 1) attribute[n++] = *p;
    }
    attribute[n] = '\0';
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    if (*p != '=') return;
    ++p;
    while (isBlank(static_cast<unsigned char>(*p))) ++p;
    char* target = nullptr;
    for (int i = 0; attributeNames && attributeNames[i]; ++i) {
      if (equalNoCase(attribute, attributeNames[i])) {
        target = attributeValues[i];
        break;
      }
    }
    p = takeValue(p, size > 0 ? target : nullptr);
  }
}

int makeTempName(char* buffer, size_t size, FILE** file) {
  *file = nullptr;
  if (size > 0) buffer[0] = '\0';
  // Only an absolute directory: the server control may change the current
  // directory before the file is deleted at the end of the request.
  const char* tmp = getenv("TMPDIR");
  std::string dir = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() + sizeof "/qxup-" + 12 > size) return DECODE_IO_ERROR;
  // Created exclusively and never through a link: the name is ours only if
  // nothing had it.
  std::string name;
  int fd;
  {
    // The file and its registration for the signal handler come together: a
    // signal between the two would leave the file behind.
    CleanupSignalsBlocked blocked;
    fd = hostCreateUniqueFile(dir, "qxup-", 0600, &name);
    if (fd >= 0) setUploadInProgress(name.c_str());
  }
  if (fd < 0) {
    if (errno == EEXIST) return DECODE_IO_ERROR;
    return 0;  // the directory refuses files: the content stays in memory
  }
  *file = fdopen(fd, "w+b");
  if (!*file) {
    close(fd);
    unlink(name.c_str());
    clearUploadInProgress();
    return 0;
  }
  memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

namespace {

// Closes and deletes a part's temporary file (a host path).
void discardTempFile(FILE* file, const char* name) {
  if (file) fclose(file);
  if (name[0]) unlink(name);
  clearUploadInProgress();
}

char* copyText(const char* text) { return strdup(text); }

}  // namespace

int parseMultipartBody() {
  if (requestEnv.contentLength <= 0) return DECODE_OK;
  std::unique_ptr<body_reader_t> reader(new (std::nothrow) body_reader_t);
  if (!reader) return DECODE_NO_MEMORY;
  body_reader_t* r = reader.get();
  initBodyReader(r, requestBodyFd, requestEnv.contentLength);
  std::string pattern;
  try {
    pattern = std::string("\r\n--") + requestEnv.boundary;
  } catch (const std::bad_alloc&) {
    return DECODE_NO_MEMORY;
  }
  // Everything before the first boundary is dropped; a body without one is
  // an empty form.
  if (readToBoundary(r, pattern.c_str() + 2, nullptr, nullptr, nullptr) != DECODE_OK) return DECODE_OK;

  static char fileBuffer[kFileBufferSize];
  static const char* const kDispositionAttributes[] = {"name", "filename", nullptr};
  static const char* const kNoAttributes[] = {nullptr};
  int parts = 0;
  for (;;) {
    char disposition[kTextSize] = "", fieldName[kTextSize] = "", fileName[kTextSize] = "";
    char partType[kTextSize] = "";
    unsigned char two[2];
    if (readBody(r, two, 2) < 2 || (two[0] == '-' && two[1] == '-')) return DECODE_OK;
    unreadBody(r, two, 2);
    if (++parts > kMaxFormParts) return DECODE_TOO_MANY_PARTS;

    char headerName[kTextSize], headerValue[kTextSize];
    while (readHeaderLine(r, headerName, kTextSize, headerValue, kTextSize)) {
      if (equalNoCase(headerName, "Content-Disposition")) {
        char* const targets[] = {fieldName, fileName};
        parseHeaderValue(headerValue, disposition, kDispositionAttributes, targets, kTextSize);
      } else if (equalNoCase(headerName, "Content-Type")) {
        parseHeaderValue(headerValue, partType, kNoAttributes, nullptr, kTextSize);
      }
    }

    if (!equalNoCase(disposition, "form-data")) {
      // Not a form field: its content is skipped, so that it is never taken
      // for the headers of a part.
      int skipped = readToBoundary(r, pattern.c_str(), nullptr, nullptr, nullptr);
      if (skipped != DECODE_OK) return skipped;
      continue;
    }

    char tempName[4096] = "";
    FILE* file = nullptr;
    if (fileName[0]) {
      installUploadCleanup();
      if (makeTempName(tempName, sizeof tempName, &file) != 0) return DECODE_IO_ERROR;
      if (file) setvbuf(file, fileBuffer, _IOFBF, sizeof fileBuffer);
    }
    char* value = nullptr;
    int32_t length = 0;
    int result = readToBoundary(r, pattern.c_str(), file, file ? nullptr : &value, &length);
    if (result != DECODE_OK) {
      discardTempFile(file, tempName);
      free(value);
      return result;
    }
    if (file) {
      // A short write (full disk) must not pass for a complete upload.
      bool written = fflush(file) == 0 && !ferror(file);
      if (fclose(file) != 0) written = false;
      file = nullptr;
      if (!written) {
        discardTempFile(nullptr, tempName);
        return DECODE_IO_ERROR;
      }
      value = static_cast<char*>(calloc(1, 1));
    }
    if (!appendFormEntry(copyText(fieldName), value, length, copyText(fileName), copyText(partType),
                         copyText(tempName))) {
      discardTempFile(nullptr, tempName);
      return DECODE_NO_MEMORY;
    }
    // The entry now names the file for the signal handler.
    clearUploadInProgress();
  }
}
