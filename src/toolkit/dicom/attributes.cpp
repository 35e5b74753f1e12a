// attributes.cpp: every attribute of one file, in order, for the header
// view: the meta header, then the dataset, each sequence's items below it.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "toolkit/dicom/parts.h"
#include "toolkit/dicom/prescan.h"
#include "toolkit/dicom/text.h"

namespace qxdicom {

namespace {

// Values longer than this stay in the file while it is read; the view shows
// only the start of a long value anyway.
constexpr Uint32 kMaxLoadedValue = 4096;

struct Walk {
  void* context;
  qx_attribute_callback callback;
  int rows = 0;
  int maxRows;
  int fd = -1;                                   // the file, for the start of long values
  std::vector<LongValue>* longValues = nullptr;  // where they are (pre-scan)
};

// Binary values up to this size are shown as their bytes in hex (a version
// field, a short private value); longer ones by their size only.
constexpr Uint32 kShownBinaryBytes = 64;

// The standard name of an element's VR: the VR it was read with (from the
// file, or the dictionary's for implicit files and for UN the dictionary
// knows), with DCMTK's internal VRs (ox, xs, lt, up, ...) mapped to the
// standard ones they are written as.
std::string standardVrName(DcmObject* object) {
  DcmVR vr(object->getVR());
  return vr.getValidVRName();
}

// Values that are bulk data whatever their size: pixel data in all its
// forms, overlay data (60xx,3000), waveform data (5400,1010).
bool isBulk(DcmObject* object) {
  DcmTagKey key = object->getTag().getXTag();
  DcmEVR ident = object->ident();
  return ident == EVR_PixelData || ident == EVR_OverlayData || ident == EVR_pixelSQ || ident == EVR_pixelItem ||
         key == DCM_PixelData || key == DCM_FloatPixelData || key == DCM_DoubleFloatPixelData ||
         (key.getGroup() >= 0x6000 && key.getGroup() <= 0x60FF && key.getElement() == 0x3000) ||
         key == DCM_WaveformData;
}

bool isBinaryVr(DcmEVR vr) {
  switch (vr) {
    case EVR_OB: case EVR_OW: case EVR_OF: case EVR_OD: case EVR_OL: case EVR_OV: case EVR_UN:
      return true;
    default:
      return false;
  }
}

// VRs whose values are numbers in binary form (formatted value by value).
bool isBinaryNumber(DcmEVR vr) {
  switch (vr) {
    case EVR_US: case EVR_SS: case EVR_UL: case EVR_SL: case EVR_FL: case EVR_FD: case EVR_AT: case EVR_SV:
    case EVR_UV:
      return true;
    default:
      return false;
  }
}

std::string binaryText(Uint32 length) { return "(binary, " + std::to_string(length) + " bytes)"; }

// length: the value's length in the file when value shows only its start,
// else 0.
// Pixel data by its size: native as its length, encapsulated (compressed)
// as the bytes of its fragments, which the length field does not give.
std::string pixelDataText(DcmPixelData* pixels, Uint32 length) {
  E_TransferSyntax syntax = EXS_Unknown;
  const DcmRepresentationParameter* parameter = nullptr;
  pixels->getOriginalRepresentationKey(syntax, parameter);
  DcmPixelSequence* sequence = nullptr;
  if (!DcmXfer(syntax).isEncapsulated() ||
      pixels->getEncapsulatedRepresentation(syntax, parameter, sequence).bad() || sequence == nullptr)
    return binaryText(length);
  unsigned long bytes = 0, items = sequence->card();
  for (unsigned long i = 0; i < items; ++i) {
    DcmPixelItem* item = nullptr;
    if (sequence->getItem(item, i).good() && item != nullptr) bytes += item->getLength();
  }
  // The first item is the offset table, the others hold the compressed frames.
  unsigned long fragments = items > 0 ? items - 1 : 0;
  return "(binary, " + std::to_string(bytes) + " bytes in " + std::to_string(fragments) +
         (fragments == 1 ? " fragment)" : " fragments)");
}

void emit(Walk& walk, int depth, DcmTag tag, const std::string& vr, const std::string& value,
          size_t length = 0) {
  if (walk.rows >= walk.maxRows) return;
  ++walk.rows;
  walk.callback(walk.context, depth, tag.getGroup(), tag.getElement(), vr.c_str(), tag.getTagName(), value.c_str(),
                length);
}

// The first values of a binary number element, until their text holds
// QX_SHOWN_VALUE_BYTES characters; the rest is never formatted. *whole
// tells whether every value made it.
std::string firstNumbers(DcmElement* element, bool* whole) {
  std::string text;
  unsigned long count = element->getVM();
  unsigned long i = 0;
  for (; i < count && text.size() < QX_SHOWN_VALUE_BYTES; ++i) {
    OFString one;
    if (element->getOFString(one, i).bad()) break;
    if (i > 0) text += '\\';
    text.append(one.c_str(), one.length());
  }
  *whole = i >= count;
  return text;
}

// The start of a value left in the file (longer than kMaxLoadedValue): only
// that much is read, from where the pre-scan found it. DCMTK's partial read
// loads a value whole to hand out a part, so a 200 MB text would cost 200 MB.
OFString valueStart(Walk& walk, DcmElement* element) {
  if (walk.fd < 0 || walk.longValues == nullptr) return OFString();
  const DcmTag& tag = element->getTag();
  for (LongValue& v : *walk.longValues) {
    if (v.group != tag.getGroup() || v.element != tag.getElement() || v.length != element->getLengthField()) continue;
    char start[QX_SHOWN_VALUE_BYTES];
    ssize_t got = pread(walk.fd, start, sizeof start, static_cast<off_t>(v.offset));
    v.length = 0;  // taken: an equal element further on is the next one
    return OFString(start, got > 0 ? static_cast<size_t>(got) : 0);
  }
  return OFString();
}

// The first bytes of a text value (all of it when it is short): a long text
// is read only as far as it is shown.
OFString firstText(Walk& walk, DcmElement* element, Uint32 length) {
  if (length <= QX_SHOWN_VALUE_BYTES) {
    OFString raw;
    element->getOFStringArray(raw);
    return raw;
  }
  if (length > kMaxLoadedValue) return valueStart(walk, element);
  // Loaded with the header: its first bytes are at hand.
  char buffer[QX_SHOWN_VALUE_BYTES];
  if (element->getPartialValue(buffer, 0, QX_SHOWN_VALUE_BYTES).bad()) return OFString();
  return OFString(buffer, QX_SHOWN_VALUE_BYTES);
}

void walkItem(Walk& walk, DcmItem* item, int depth, const TextDecoder& decoder);

void walkElement(Walk& walk, DcmObject* object, int depth, const TextDecoder& decoder) {
  const DcmTag& tag = object->getTag();
  DcmEVR ident = object->ident();
  std::string vr = standardVrName(object);
  // The length as read: getLength() of a text would load a long value
  // (left in the file) only to measure it.
  Uint32 length = ident == EVR_SQ || ident == EVR_PixelData ? object->getLength()
                                                           : static_cast<DcmElement*>(object)->getLengthField();
  if (ident == EVR_SQ) {
    auto* sequence = static_cast<DcmSequenceOfItems*>(object);
    unsigned long items = sequence->card();
    std::string text = "(sequence of " + std::to_string(items) + (items == 1 ? " item)" : " items)");
    emit(walk, depth, tag, "SQ", text);
    for (unsigned long i = 0; i < items && walk.rows < walk.maxRows; ++i) {
      DcmItem* item = sequence->getItem(i);
      std::string label = "(item " + std::to_string(i + 1) + ")";
      emit(walk, depth + 1, item->getTag(), "", label);
      walkItem(walk, item, depth + 2, decoder);
    }
    return;
  }
  DcmEVR evr = DcmVR(object->getVR()).getValidEVR();
  if (ident == EVR_PixelData) {
    emit(walk, depth, tag, vr, pixelDataText(static_cast<DcmPixelData*>(object), length));
    return;
  }
  if (isBulk(object) || evr == EVR_UN || (isBinaryVr(evr) && length > kShownBinaryBytes)) {
    emit(walk, depth, tag, vr, binaryText(length));
    return;
  }
  auto* element = static_cast<DcmElement*>(object);
  std::string value;
  bool whole = length <= QX_SHOWN_VALUE_BYTES;
  if (isBinaryVr(evr)) {
    OFString raw;  // short: its bytes in hex
    element->getOFStringArray(raw);
    value = std::string(raw.c_str(), raw.length());
  } else if (isBinaryNumber(evr)) {
    value = firstNumbers(element, &whole);
  } else {
    OFString raw = firstText(walk, element, length);
    // Only these VRs are written in the Specific Character Set.
    bool inCharacterSet = evr == EVR_PN || evr == EVR_LO || evr == EVR_SH || evr == EVR_ST || evr == EVR_LT ||
                          evr == EVR_UT || evr == EVR_UC;
    const char* delimiters = evr == EVR_PN ? "\\^=" : "\\";
    value = !inCharacterSet ? sanitizeUtf8(std::string(raw.c_str(), raw.length()))
            : whole         ? decoder.decode(raw, delimiters)
                            : decoder.decodeStart(raw, delimiters);
  }
  emit(walk, depth, tag, vr, sanitizeUtf8(value), whole ? 0 : length);
}

// An item (a dataset, or an item of a sequence) with the character set it
// inherits; its own Specific Character Set, where it has one, holds for it
// and the items below it.
void walkItem(Walk& walk, DcmItem* item, int depth, const TextDecoder& inherited) {
  std::optional<TextDecoder> own;
  OFString charset;
  if (item->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset, OFFalse).good()) own.emplace(charset);
  const TextDecoder& decoder = own ? *own : inherited;
  for (unsigned long i = 0; i < item->card() && walk.rows < walk.maxRows; ++i)
    walkElement(walk, item->getElement(i), depth, decoder);
}

}  // namespace

int listAttributes(const char* hostPath, void* context, qx_attribute_callback callback, int maxRows, char* error,
                   size_t errorSize) {
  quietLogging();
  return failingOnException(0, [&] {
    std::vector<LongValue> longValues;
    std::string refused = prescanFile(hostPath, kHeaderLimits, &longValues);
    if (!refused.empty()) {
      if (error && errorSize) qxCopyUtf8(error, errorSize, refused.c_str());
      return 0;
    }
    DcmFileFormat file;
    OFCondition status = file.loadFile(hostPath, EXS_Unknown, EGL_noChange, kMaxLoadedValue);
    if (status.bad()) {
      if (error && errorSize) qxCopyUtf8(error, errorSize, status.text());
      return 0;
    }
    TextDecoder ascii{OFString()};
    Walk walk{context, callback, 0, maxRows, open(hostPath, O_RDONLY | O_CLOEXEC), &longValues};
    walkItem(walk, file.getMetaInfo(), 0, ascii);
    walkItem(walk, file.getDataset(), 0, ascii);
    if (walk.fd >= 0) close(walk.fd);
    return walk.rows >= maxRows ? 2 : 1;
  });
}

}  // namespace qxdicom
