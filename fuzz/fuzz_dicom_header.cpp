// fuzz_dicom_header.cpp: the DICOM module's readers over one file of any
// content: the header fields for the database index, the DICOMDIR walk and
// attribute access. Every field must stay terminated within its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "toolkit/dicom/parts.h"

namespace {

void checkFields(const qx_fields& fields) {
  for (const auto& text : fields.text) {
    if (strnlen(text, QX_FIELD_SIZE) >= QX_FIELD_SIZE) abort();
  }
}

void onRecord(void* context, int level, const qx_fields* fields) {
  if (level < QX_LEVEL_PATIENT || level > QX_LEVEL_IMAGE) abort();
  checkFields(*fields);
  ++*static_cast<int*>(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (qxdicom::quietLogging(), true);
  (void)ready;
  std::string path = fuzzsupport::writeInput("object.dcm", data, size);

  qx_fields fields;
  int kind = qxdicom::readHeader(path.c_str(), &fields);
  if (kind != QX_HEADER_IMAGE && kind != QX_HEADER_NOT_DICOM && kind != QX_HEADER_DIRECTORY) abort();
  checkFields(fields);

  if (kind == QX_HEADER_DIRECTORY) {
    int records = 0;
    char error[128] = "";
    qxdicom::readDicomdir(path.c_str(), &records, onRecord, error, sizeof error);
    if (strnlen(error, sizeof error) >= sizeof error) abort();
  }

  if (void* image = qxdicom::imageOpen(path.c_str())) {
    char value[64];
    static const uint16_t tags[][2] = {{0x0010, 0x0010}, {0x0008, 0x0060}, {0x0028, 0x0010}, {0x0020, 0x0013}};
    for (const auto& t : tags) {
      if (qxdicom::imageGet(image, t[0], t[1], value, sizeof value) && strnlen(value, sizeof value) >= sizeof value)
        abort();
    }
    qxdicom::imageClose(image);
  }
  return 0;
}
