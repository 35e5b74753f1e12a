// text.h: DICOM texts to UTF-8 inside the DICOM module (DCMTK side).
#pragma once
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <string>

#include "toolkit/dicom/api.h"

namespace qxdicom {

// Makes text valid UTF-8: bytes that do not form a valid sequence are read
// as ISO 8859-1 (the most common mislabelled repertoire) and re-encoded.
std::string sanitizeUtf8(const std::string& text);

// Converts the texts of one object (a file's dataset or a DICOMDIR record)
// from its Specific Character Set to UTF-8. An unknown or unsupported
// character set degrades to sanitizeUtf8, never to an error.
class TextDecoder {
 public:
  // specificCharacterSet: the raw value of (0008,0005), "" for the default
  // repertoire.
  explicit TextDecoder(const OFString& specificCharacterSet);
  // delimiters: the characters that reset ISO 2022 code extensions for the
  // value's VR ("\\^=" for PN, "\\" for LO/SH/others).
  std::string decode(const OFString& raw, const char* delimiters) const;
  // The same for the first bytes of a longer value: a character the cut
  // split is left out rather than shown as other characters.
  std::string decodeStart(const OFString& raw, const char* delimiters) const;

 private:
  bool passThrough_ = true;  // ASCII or UTF-8: only sanitised
  bool usable_ = false;
  bool japanese_ = false;      // ISO 2022 Japanese, decoded here
  bool katakanaInGR_ = false;  // JIS X 0201 katakana in bytes A1-DF
  mutable DcmSpecificCharacterSet converter_;
};

// Reads an attribute as text with all values joined with '\' (or "" when
// absent), converted to UTF-8 when its VR is affected by the character set.
std::string textOf(DcmItem* item, const DcmTagKey& tag, const TextDecoder& decoder);

// Stores text into a field of fields, bounded and cut at a character boundary.
inline void setField(qx_fields* fields, int field, const std::string& text) {
  qxCopyUtf8(fields->text[field], QX_FIELD_SIZE, text.data(), text.size());
}

}  // namespace qxdicom
