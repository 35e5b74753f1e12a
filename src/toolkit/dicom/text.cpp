// text.cpp: character set conversion of DICOM texts to UTF-8.
#include "toolkit/dicom/text.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <iconv.h>

#include <optional>

namespace qxdicom {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t validSequence(const std::string& text, size_t i) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  // True when the k-th byte after the lead exists and has the form 10xxxxxx; the bound check makes
  // a sequence cut at the end of text invalid instead of reading past it.
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  // Each invalid byte becomes a replacement in sanitizeUtf8 instead of starting a sequence; C0 and
  // C1 are left out of the two-byte leads because they only make overlong forms, so C3 A9 gives 2
  // while C0 80 gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // E0 needs a second byte of at least A0, else the value is below U+0800 and overlong; ED with
    // A0 or more would encode the surrogates U+D800 to U+DFFF.
    if (c == 0xE0 && s[i + 1] < 0xA0) return 0;
    if (c == 0xED && s[i + 1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 with a second byte below 90 is below U+10000 and overlong; F4 with 90 or more lies above
    // U+10FFFF.
    if (c == 0xF0 && s[i + 1] < 0x90) return 0;
    if (c == 0xF4 && s[i + 1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The VRs whose text follows the Specific Character Set; textOf only sanitises the values of every
// other VR.
bool affectedBy(DcmEVR vr) {
  switch (vr) {
    case EVR_PN: case EVR_LO: case EVR_SH: case EVR_ST: case EVR_LT: case EVR_UT: case EVR_UC:
      return true;
    default:
      return false;
  }
}

// Writes at most three bytes, so only code points below U+10000 fit; its caller here passes
// half-width katakana, e.g. U+FF61 gives EF BD A1.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Japanese texts with ISO 2022 code extensions (ISO 2022 IR 13, 87, 159),
// which the character set converter of this DCMTK build cannot open: JIS X
// 0208 and 0212 go through glibc's EUC-JP, JIS X 0201 katakana map directly
// to the half-width forms. Nothing when the text uses other escapes.
std::optional<std::string> decodeJapanese(const std::string& raw, bool katakanaInGR) {
  // Says which set the bytes 21 to 7E belong to; escapes switch it and delimiters bring it back to
  // ASCII.
  enum { ASCII, JIS0208, JIS0212 } g0 = ASCII;
  iconv_t cd = iconv_open("UTF-8", "EUC-JP");
  // Without glibc's EUC-JP converter the text is not decoded here, and decode falls back to the
  // raw bytes.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  bool ok = true;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(raw.data());
  size_t n = raw.size();
  for (size_t i = 0; i < n && ok;) {
    unsigned char c = s[i];
    if (c == 0x1B) {
      // Holds up to three bytes after ESC, fewer at the end of text; a cut or unknown escape
      // matches nothing and abandons the decode.
      std::string_view esc(raw.data() + i + 1, std::min<size_t>(3, n - i - 1));
      if (esc.substr(0, 2) == "(B" || esc.substr(0, 2) == "(J") g0 = ASCII, i += 3;
      else if (esc.substr(0, 2) == "$B" || esc.substr(0, 2) == "$@") g0 = JIS0208, i += 3;
      else if (esc.substr(0, 3) == "$(D") g0 = JIS0212, i += 4;
      else if (esc.substr(0, 2) == ")I") katakanaInGR = true, i += 3;
      else ok = false;
      continue;
    }
    // Bytes A1 to DF are JIS X 0201 katakana once it is in GR: A1 maps to U+FF61 and DF to U+FF9F.
    if (c >= 0xA1 && c <= 0xDF && katakanaInGR) {
      appendUtf8(out, 0xFF61 + (c - 0xA1));
      ++i;
      continue;
    }
    // Two 7-bit bytes form one character; setting the high bit of both gives EUC-JP (30 21 becomes
    // B0 A1), and JIS X 0212 also gets the 8F prefix. A lone last byte falls through as ASCII.
    if (g0 != ASCII && c > 0x20 && c < 0x7F && i + 1 < n) {
      char euc[3];
      size_t len = 0;
      if (g0 == JIS0212) euc[len++] = static_cast<char>(0x8F);
      euc[len++] = static_cast<char>(c | 0x80);
      euc[len++] = static_cast<char>(s[i + 1] | 0x80);
      char utf8[8];
      char* in = euc;
      char* to = utf8;
      size_t inLeft = len, outLeft = sizeof utf8;
      if (iconv(cd, &in, &inLeft, &to, &outLeft) == static_cast<size_t>(-1)) ok = false;
      else out.append(utf8, static_cast<size_t>(to - utf8));
      i += 2;
      continue;
    }
    // A high byte that is no katakana cannot be placed, so the whole decode returns nothing and
    // the caller uses the raw bytes.
    if (c >= 0x80) ok = false;
    out += static_cast<char>(c);
    if (c < 0x20 || c == '^' || c == '=' || c == '\\') g0 = ASCII;  // delimiters reset
    ++i;
  }
  // Reached on success and on failure alike, so the converter opened above is always closed.
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::string sanitizeUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = validSequence(text, i);
    if (len > 0) {
      // NUL is a valid one-byte sequence but is dropped, so the result holds no embedded NUL.
      if (text[i] != '\0') out.append(text, i, len);
      i += len;
    } else {
      unsigned char c = static_cast<unsigned char>(text[i++]);
      // Only bytes 80 and above reach here, so they are read as Latin-1 and become two bytes: E9
      // gives C3 A9. Output can reach twice the input size.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TextDecoder::TextDecoder(const OFString& specificCharacterSet) {
  OFString cs = specificCharacterSet;
  // Trim blanks that some writers leave around the defined terms.
  size_t b = cs.find_first_not_of(' ');
  size_t e = cs.find_last_not_of(' ');
  // A value of blanks only has no non-blank, so cs becomes empty and is read as the default
  // repertoire.
  cs = b == OFString_npos ? OFString() : cs.substr(b, e - b + 1);
  if (cs.empty() || cs == "ISO_IR 6" || cs == "ISO_IR 192" || cs == "ISO 2022 IR 6") {
    passThrough_ = true;
    return;
  }
  passThrough_ = false;
  // When DCMTK cannot select the set, the Japanese ISO 2022 terms are looked for so that decode
  // can handle them itself.
  usable_ = converter_.selectCharacterSet(cs).good();
  if (!usable_) {
    japanese_ = cs.find("ISO 2022 IR 87") != OFString_npos || cs.find("ISO 2022 IR 13") != OFString_npos ||
                cs.find("ISO 2022 IR 159") != OFString_npos;
    // IR 13 as the first value: its katakana are in the upper half from
    // the start.
    katakanaInGR_ = cs.compare(0, 14, "ISO 2022 IR 13") == 0 || cs.compare(0, 9, "ISO_IR 13") == 0;
  }
}

std::string TextDecoder::decode(const OFString& raw, const char* delimiters) const {
  std::string text(raw.c_str(), raw.length());
  if (!passThrough_ && !usable_ && japanese_) {
    // When the Japanese decode fails, the next step sanitises the raw bytes instead.
    if (std::optional<std::string> decoded = decodeJapanese(text, katakanaInGR_)) return sanitizeUtf8(*decoded);
  }
  // Every path of decode ends in sanitizeUtf8, so its result is valid UTF-8 even when a conversion
  // fails.
  if (passThrough_ || !usable_) return sanitizeUtf8(text);
  OFString converted;
  if (converter_.convertString(raw, converted, delimiters).good())
    return sanitizeUtf8(std::string(converted.c_str(), converted.length()));
  return sanitizeUtf8(text);
}

std::string TextDecoder::decodeStart(const OFString& raw, const char* delimiters) const {
  if (!passThrough_) return decode(raw, delimiters);
  // UTF-8 (or ASCII): drop a last sequence that the cut left incomplete.
  std::string text(raw.c_str(), raw.length());
  size_t start = text.size();
  while (start > 0 && start + 4 > text.size() && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0 && static_cast<unsigned char>(text[start - 1]) >= 0xC0) {
    size_t lead = start - 1;
    // A final sequence that is complete passes validSequence and is kept.
    if (validSequence(text, lead) == 0) text.resize(lead);
  }
  return sanitizeUtf8(text);
}

std::string textOf(DcmItem* item, const DcmTagKey& tag, const TextDecoder& decoder) {
  DcmElement* element = nullptr;
  // A null item, an absent tag or an unreadable value all give "", the same as an empty value.
  if (item == nullptr || item->findAndGetElement(tag, element).bad() || element == nullptr) return "";
  OFString value;
  if (element->getOFStringArray(value).bad()) return "";
  DcmEVR vr = element->ident();
  if (!affectedBy(vr)) return sanitizeUtf8(std::string(value.c_str(), value.length()));
  // PN values also use ^ between name components and = between component groups, and both reset
  // code extensions.
  return decoder.decode(value, vr == EVR_PN ? "\\^=" : "\\");
}

}  // namespace qxdicom
