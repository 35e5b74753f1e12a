// index_record.cpp: the bounded text copy used for every text field of the
// series index and for the archive views' fixed buffers.
#include "archive/index_record.h"

bool copyTextBounded(char* dst, size_t size, const char* src) {
  if (size == 0) return false;
  size_t len = src ? strnlen(src, size) : 0;
  bool fits = len < size;
  if (!fits) {
    len = size - 1;
    // Step back over continuation bytes (10xxxxxx) to the start of the
    // character that would be split, and drop that character.
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    if (cont(s[len])) {
      while (len > 0 && cont(s[len])) --len;
    }
  }
  if (len) memcpy(dst, src, len);
  memset(dst + len, 0, size - len);
  return fits;
}

