// text.cpp: character set conversion of DICOM texts to UTF-8.
#include "toolkit/dicom/text.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcvr.h>

namespace qxdicom {

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t validSequence(const std::string& text, size_t i) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && s[i + 1] < 0xA0) return 0;
    if (c == 0xED && s[i + 1] >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && s[i + 1] < 0x90) return 0;
    if (c == 0xF4 && s[i + 1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool affectedBy(DcmEVR vr) {
  switch (vr) {
    case EVR_PN: case EVR_LO: case EVR_SH: case EVR_ST: case EVR_LT: case EVR_UT: case EVR_UC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string sanitizeUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = validSequence(text, i);
    if (len > 0) {
      if (text[i] != '\0') out.append(text, i, len);
      i += len;
    } else {
      unsigned char c = static_cast<unsigned char>(text[i++]);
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
  cs = b == OFString_npos ? OFString() : cs.substr(b, e - b + 1);
  if (cs.empty() || cs == "ISO_IR 6" || cs == "ISO_IR 192" || cs == "ISO 2022 IR 6") {
    passThrough_ = true;
    return;
  }
  passThrough_ = false;
  usable_ = converter_.selectCharacterSet(cs).good();
}

std::string TextDecoder::decode(const OFString& raw, const char* delimiters) const {
  std::string text(raw.c_str(), raw.length());
  if (passThrough_ || !usable_) return sanitizeUtf8(text);
  OFString converted;
  if (converter_.convertString(raw, converted, delimiters).good())
    return sanitizeUtf8(std::string(converted.c_str(), converted.length()));
  return sanitizeUtf8(text);
}

std::string textOf(DcmItem* item, const DcmTagKey& tag, const TextDecoder& decoder) {
  DcmElement* element = nullptr;
  if (item == nullptr || item->findAndGetElement(tag, element).bad() || element == nullptr) return "";
  OFString value;
  if (element->getOFStringArray(value).bad()) return "";
  DcmEVR vr = element->ident();
  if (!affectedBy(vr)) return sanitizeUtf8(std::string(value.c_str(), value.length()));
  return decoder.decode(value, vr == EVR_PN ? "\\^=" : "\\");
}

}  // namespace qxdicom
