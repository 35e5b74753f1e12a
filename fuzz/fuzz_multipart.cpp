// fuzz_multipart.cpp: the multipart/form-data decoder, fed from memory.
// Input: the CONTENT_TYPE value up to the first line feed, then the body.
// The body is read through the decoder's usual descriptor (a memfd), with
// the declared length equal to the body's. Upload files must all be gone
// after the entries are freed.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cgi/request.h"
#include "fuzz_support.h"

namespace {

bool directoryEmpty(const char* path) {
  DIR* d = opendir(path);
  if (!d) return true;
  bool empty = true;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) empty = false;
  }
  closedir(d);
  return empty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string uploads = [] {
    buildHexTable();
    std::string dir = fuzzsupport::scratchDir() + "/uploads";
    mkdir(dir.c_str(), 0700);
    setenv("TMPDIR", dir.c_str(), 1);
    return dir;
  }();
  const uint8_t* lineEnd = static_cast<const uint8_t*>(memchr(data, '\n', size));
  size_t typeLength = lineEnd ? static_cast<size_t>(lineEnd - data) : size;
  const uint8_t* body = lineEnd ? lineEnd + 1 : data + size;
  size_t bodyLength = static_cast<size_t>(data + size - body);

  requestEnv = request_env_t{};
  size_t copy = typeLength < sizeof requestEnv.contentType - 1 ? typeLength : sizeof requestEnv.contentType - 1;
  memcpy(requestEnv.contentType, data, copy);
  requestEnv.contentType[copy] = '\0';
  splitContentType(requestEnv);
  requestEnv.contentLength = static_cast<int32_t>(bodyLength);

  int fd = memfd_create("body", 0);
  if (fd < 0) abort();
  if (bodyLength && write(fd, body, bodyLength) != static_cast<ssize_t>(bodyLength)) abort();
  lseek(fd, 0, SEEK_SET);
  requestBodyFd = fd;

  int result = parseMultipartBody();
  if (result != DECODE_OK && result != DECODE_IO_ERROR && result != DECODE_NO_MEMORY) abort();
  char buffer[256];
  for (form_entry_t* e = formEntries; e; e = e->next) {
    if (e->tempFileName[0] == '\0' && static_cast<size_t>(e->valueLength) > bodyLength) abort();
    getFormString(e->name, buffer, sizeof buffer);
  }
  freeFormEntries();
  close(fd);
  requestBodyFd = 0;
  if (!directoryEmpty(uploads.c_str())) abort();  // an upload file outlived its request
  return 0;
}
