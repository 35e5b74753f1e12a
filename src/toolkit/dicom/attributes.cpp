// attributes.cpp: every attribute of one file, in order, for the header
// view: the meta header, then the dataset, each sequence's items below it.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <fcntl.h>
#include <unistd.h>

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
  const TextDecoder* decoder;
  int rows = 0;
  int maxRows;
  int fd = -1;                          // the file, for the start of long values
  std::vector<LongValue>* longValues = nullptr;  // where they are (pre-scan)
};

bool isBinary(DcmEVR vr) {
  switch (vr) {
    case EVR_OB: case EVR_OW: case EVR_OF: case EVR_OD: case EVR_OL: case EVR_OV: case EVR_UN:
    case EVR_ox: case EVR_px: case EVR_pixelSQ: case EVR_pixelItem:
      return true;
    default:
      return false;
  }
}

// fullLength: the value's length in the file when only its start is given.
void emit(Walk& walk, int depth, DcmTag tag, const char* vr, const std::string& value, size_t fullLength = 0) {
  if (walk.rows >= walk.maxRows) return;
  ++walk.rows;
  walk.callback(walk.context, depth, tag.getGroup(), tag.getElement(), vr, tag.getTagName(), value.c_str(),
                fullLength > value.size() ? fullLength : value.size());
}

// The start of a value left in the file (longer than kMaxLoadedValue): only
// that much is read, from where the pre-scan found it, so a value of any
// size costs the same (DCMTK would load it whole to hand out a part).
std::string valueStart(Walk& walk, DcmElement* element) {
  if (walk.fd < 0 || walk.longValues == nullptr) return "";
  const DcmTag& tag = element->getTag();
  for (LongValue& v : *walk.longValues) {
    if (v.group != tag.getGroup() || v.element != tag.getElement() || v.length != element->getLengthField()) continue;
    std::string start(kMaxLoadedValue, '\0');
    ssize_t got = pread(walk.fd, start.data(), start.size(), static_cast<off_t>(v.offset));
    v.length = 0;  // taken: an equal element further on is the next one
    start.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return start;
  }
  return "";
}

void walkItem(Walk& walk, DcmItem* item, int depth);

void walkElement(Walk& walk, DcmObject* object, int depth) {
  DcmTag tag = object->getTag();
  DcmEVR vr = object->ident();
  const char* vrName = DcmVR(vr).getVRName();
  if (vr == EVR_SQ || vr == EVR_pixelSQ) {
    auto* sequence = static_cast<DcmSequenceOfItems*>(object);
    unsigned long items = sequence->card();
    emit(walk, depth, tag, "SQ", "(sequence of " + std::to_string(items) + (items == 1 ? " item)" : " items)"));
    for (unsigned long i = 0; i < items && walk.rows < walk.maxRows; ++i) {
      DcmItem* item = sequence->getItem(i);
      emit(walk, depth + 1, item->getTag(), "", "(item " + std::to_string(i + 1) + ")");
      if (vr == EVR_SQ) walkItem(walk, item, depth + 2);
    }
    return;
  }
  if (isBinary(vr)) {
    emit(walk, depth, tag, vrName, "(binary, " + std::to_string(object->getLength()) + " bytes)");
    return;
  }
  auto* element = static_cast<DcmElement*>(object);
  OFString raw;
  std::string value;
  // The length as read (getLength() of a text would load the value to measure it).
  const Uint32 length = element->getLengthField();
  bool partial = length > kMaxLoadedValue;
  if (partial) {
    std::string start = valueStart(walk, element);
    raw = OFString(start.data(), start.size());
  }
  if (partial || element->getOFStringArray(raw).good()) {
    // Only these VRs are written in the Specific Character Set.
    bool inCharacterSet = vr == EVR_PN || vr == EVR_LO || vr == EVR_SH || vr == EVR_ST || vr == EVR_LT ||
                          vr == EVR_UT || vr == EVR_UC;
    value = inCharacterSet ? walk.decoder->decode(raw, vr == EVR_PN ? "\\^=" : "\\")
                           : sanitizeUtf8(std::string(raw.c_str(), raw.length()));
  }
  emit(walk, depth, tag, vrName, value, partial ? length : 0);
}

void walkItem(Walk& walk, DcmItem* item, int depth) {
  for (unsigned long i = 0; i < item->card() && walk.rows < walk.maxRows; ++i)
    walkElement(walk, item->getElement(i), depth);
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
    OFString charset;
    file.getDataset()->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset);
    TextDecoder decoder(charset);
    Walk walk{context, callback, &decoder, 0, maxRows, open(hostPath, O_RDONLY | O_CLOEXEC), &longValues};
    walkItem(walk, file.getMetaInfo(), 0);
    walkItem(walk, file.getDataset(), 0);
    if (walk.fd >= 0) close(walk.fd);
    return walk.rows >= maxRows ? 2 : 1;
  });
}

}  // namespace qxdicom
