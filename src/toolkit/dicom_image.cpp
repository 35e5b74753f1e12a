// dicom_image.cpp: one DICOM file's attributes and the data dictionary,
// through the DICOM module.
#include <cstring>

#include "host/paths.h"
#include "toolkit/dicom_module.h"
#include "toolkit/dicom_reading.h"
#include "toolkit/dicomdb.h"

// Calling this loads the module the first time; nullptr means it is loaded.
const char* dicomReadingProblem() { return dicomModule() == nullptr ? dicomModuleProblem() : nullptr; }

DicomImage::~DicomImage() { close(); }

bool DicomImage::open(const char* gatewayPath) {
  // Releases the handle of a file opened before, so that reopening does not leak it.
  close();
  if (gatewayPath == nullptr || *gatewayPath == '\0') return false;
  const qx_dicom_api* api = dicomModule();
  if (api == nullptr) return false;
  // The module takes host paths, so the gateway path is converted first; a null handle leaves the
  // object closed.
  handle_ = api->image_open(hostPath(gatewayPath).c_str());
  return handle_ != nullptr;
}

bool DicomImage::getAt(uint16_t group, uint16_t element, char* buffer, int size) {
  // size < 1 has no room even for the terminator: nothing is copied.
  if (handle_ == nullptr || buffer == nullptr || size < 1) return false;
  const qx_dicom_api* api = dicomModule();
  // True only when the module's image_get returns nonzero.
  return api != nullptr && api->image_get(handle_, group, element, buffer, size) != 0;
}

void DicomImage::close() {
  if (handle_ == nullptr) return;
  // handle_ is cleared even when the module is missing, so a later open starts clean.
  if (const qx_dicom_api* api = dicomModule()) api->image_close(handle_);
  handle_ = nullptr;
}

// ---- dictionary ----

bool DicomDictionary::Get(uint16_t group, uint16_t element, dcm_attribute_tag* attribute) {
  if (attribute == nullptr) return false;
  attribute->group = group;
  attribute->element = element;
  const qx_dicom_api* api = dicomModule();
  if (api == nullptr) {
    // Without the module, name and vr are emptied so that the caller reads no stale text; group
    // and element are filled anyway.
    attribute->name[0] = '\0';
    attribute->vr[0] = '\0';
    return false;
  }
  return api->dictionary_get(group, element, attribute->name, sizeof attribute->name, attribute->vr,
                             sizeof attribute->vr) != 0;
}

// ---- load timer ----

DatabaseLoadTimer databaseLoadTimer;
