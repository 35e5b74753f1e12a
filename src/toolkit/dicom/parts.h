// parts.h: the functions behind the module's entry table.
#pragma once
#include "toolkit/dicom/api.h"

namespace qxdicom {

// Keeps DCMTK's log output (warnings on odd files) off the CGI's stderr.
void quietLogging();

// Elements stored with VR UN whose tag the data dictionary knows are read
// with the dictionary's VR (as dcmdump +uc reads them): some modalities
// write patient and study attributes as UN, which would otherwise enter the
// index and the header view as hex. Process-wide, set when the module loads.
void readUnknownVrByDictionary();

// DCMTK throws on some malformed files (std::out_of_range while it checks a
// directory record's type, for one). No exception may leave the module: the
// call then fails as it does for any other unreadable file.
template <typename Result, typename Body>
Result failingOnException(Result failed, Body body) {
  try {
    return body();
  } catch (...) {
    return failed;
  }
}

int readHeader(const char* hostPath, qx_fields* out);
int readDicomdir(const char* hostPath, void* context,
                 void (*record)(void* context, int level, const qx_fields* fields), char* error,
                 size_t errorSize);
void* imageOpen(const char* hostPath);
int imageGet(void* image, uint16_t group, uint16_t element, char* buffer, int size);
void imageClose(void* image);
int listAttributes(const char* hostPath, void* context, qx_attribute_callback callback, int maxRows, char* error,
                   size_t errorSize);
int dictionaryGet(uint16_t group, uint16_t element, char* name, int nameSize, char* vr, int vrSize);

}  // namespace qxdicom
