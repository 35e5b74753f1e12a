// casefold.cpp: capitals of the two-byte UTF-8 letters, computed per code
// point; ASCII by a table-free test.
#include "toolkit/casefold.h"

namespace {

// The capital of a code point in U+0080..U+07FF, or the code point itself.
// Every result is again in that range (two bytes in UTF-8).
unsigned capitalOf(unsigned c) {
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // à..þ (not ÷)
  if (c == 0xFF) return 0x178;                              // ÿ
  if (c >= 0x100 && c <= 0x137 && (c & 1)) return c - 1;    // Latin Extended-A, pairs
  if (c >= 0x139 && c <= 0x148 && !(c & 1)) return c - 1;
  if (c >= 0x14A && c <= 0x177 && (c & 1)) return c - 1;
  if (c == 0x17A || c == 0x17C || c == 0x17E) return c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // α..ω
  if (c == 0x3C2) return 0x3A3;                                 // final sigma
  if (c == 0x3AC) return 0x386;                                 // ά
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;                // έ ή ί
  if (c == 0x3CC) return 0x38C;                                 // ό
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;                // ύ ώ
  if (c == 0x3CA || c == 0x3CB) return c - 0x20;                // ϊ ϋ
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // а..я
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;                // ѐ..џ
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c : c - 1;  // Ӂ ӂ .. Ӎ ӎ: capitals odd
  if (c == 0x4CF) return 0x4C0;                                // palochka
  if (c >= 0x460 && c <= 0x4FF && (c & 1) && !(c >= 0x482 && c <= 0x489)) return c - 1;  // further pairs
  return c;
}

}  // namespace

void foldCaseInPlace(char* text, size_t length) {
  auto* s = reinterpret_cast<unsigned char*>(text);
  for (size_t i = 0; i < length; ++i) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (b >= 'a' && b <= 'z') s[i] = static_cast<unsigned char>(b - 'a' + 'A');
      continue;
    }
    // A well-formed two-byte sequence; anything else is left as it is.
    if ((b & 0xE0) != 0xC0 || i + 1 >= length || (s[i + 1] & 0xC0) != 0x80) continue;
    unsigned c = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    unsigned capital = capitalOf(c);
    if (capital != c) {
      s[i] = static_cast<unsigned char>(0xC0 | (capital >> 6));
      s[i + 1] = static_cast<unsigned char>(0x80 | (capital & 0x3F));
    }
    ++i;
  }
}

std::string foldCase(std::string_view text) {
  std::string folded(text);
  foldCaseInPlace(folded);
  return folded;
}

bool hasNonAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return true;
  return false;
}
