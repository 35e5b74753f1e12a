// image.cpp: attribute access to one file, and the data dictionary.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include <string>

#include "toolkit/dicom/parts.h"
#include "toolkit/dicom/prescan.h"
#include "toolkit/dicom/text.h"

namespace qxdicom {

namespace {

// One open file per handle from imageOpen. The caller owns it until imageClose.
struct Image {
  std::string path;
  DcmFileFormat file;
  bool complete = false;  // read past the pixel data
};

// A complete load reads the whole file. Otherwise reading stops at the pixel data. complete is set
// even when the load fails.
bool loadImage(Image* image, bool complete) {
  OFCondition status =
      complete ? image->file.loadFile(image->path.c_str())
               : image->file.loadFileUntilTag(image->path.c_str(), EXS_Unknown, EGL_noChange,
                                              DCM_MaxReadLength, ERM_autoDetect, DCM_PixelData);
  image->complete = complete;
  return status.good();
}

int readAttribute(Image* image, uint16_t group, uint16_t element, char* buffer, int size) {
  DcmTagKey tag(group, element);
  // Group 0002 lives in the meta header, and everything else in the dataset.
  DcmItem* where = group == 0x0002 ? static_cast<DcmItem*>(image->file.getMetaInfo())
                                   : static_cast<DcmItem*>(image->file.getDataset());
  // Attributes after the pixel data need the rest of the file.
  if (!where->tagExists(tag) && group != 0x0002 && !image->complete && tag >= DCM_PixelData) {
    // A failed reload still leaves complete set, so later calls do not retry it.
    if (!loadImage(image, true)) return 0;
    where = image->file.getDataset();
  }
  if (!where->tagExists(tag)) return 0;
  OFString charset;
  // The dataset's character set is used even for meta header attributes.
  image->file.getDataset()->findAndGetOFStringArray(DCM_SpecificCharacterSet, charset);
  TextDecoder decoder(charset);
  std::string text = textOf(where, tag, decoder);
  DcmElement* elem = nullptr;
  if (where->findAndGetElement(tag, elem).bad() || elem == nullptr) return 0;
  OFString probe;
  // A value with no string form, such as a sequence, returns 0.
  if (elem->getOFStringArray(probe).bad()) return 0;  // a sequence: no text value
  // The text is copied into buffer, bounded by size.
  qxCopyUtf8(buffer, static_cast<size_t>(size), text.data(), text.size());
  return 1;
}

}  // namespace

// Returns nullptr when the prescan refuses the file, or when loading fails or throws. The partial
// load reads up to the pixel data.
void* imageOpen(const char* hostPath) {
  quietLogging();
  if (!prescanFile(hostPath, kHeaderLimits).empty()) return nullptr;
  auto* image = new Image;
  image->path = hostPath;
  if (!failingOnException(false, [&] { return loadImage(image, false); })) {
    delete image;
    return nullptr;
  }
  return image;
}

int imageGet(void* handle, uint16_t group, uint16_t element, char* buffer, int size) {
  Image* image = static_cast<Image*>(handle);
  // A null handle or buffer, or a size below 1, returns 0 without touching anything.
  if (image == nullptr || buffer == nullptr || size < 1) return 0;
  return failingOnException(0, [&] { return readAttribute(image, group, element, buffer, size); });
}

void imageClose(void* handle) { delete static_cast<Image*>(handle); }

int dictionaryGet(uint16_t group, uint16_t element, char* name, int nameSize, char* vr, int vrSize) {
  DcmTagKey key(group, element);
  std::string tagName, vrName;
  bool known = false;
  {
    // The read lock covers only the lookup and is released before the fallback DcmTag below.
    const DcmDataDictionary& dict = dcmDataDict.rdlock();
    const DcmDictEntry* entry = dict.findEntry(key, nullptr);
    if (entry != nullptr) {
      known = true;
      tagName = entry->getTagName() ? entry->getTagName() : "";
      vrName = entry->getVR().getVRName();
    }
    dcmDataDict.rdunlock();
  }
  if (!known) {
    DcmTag tag(key);  // DCMTK's names for unknown and private tags
    tagName = tag.getTagName() ? tag.getTagName() : "";
    vrName = tag.getVR().getVRName();
  }
  // Each output is written only when its pointer is non-null and its size is positive. The return
  // value tells a dictionary entry from DCMTK's fallback names.
  if (name != nullptr && nameSize > 0) qxCopyUtf8(name, static_cast<size_t>(nameSize), tagName.c_str());
  if (vr != nullptr && vrSize > 0) qxCopyUtf8(vr, static_cast<size_t>(vrSize), vrName.c_str());
  return known ? 1 : 0;
}

}  // namespace qxdicom
