// module.cpp: the DICOM module's entry table (libqxdicom.so). DCMTK and ACE
// live here only; the program reaches them through qx_dicom_module().
#include <ace/High_Res_Timer.h>

#include "toolkit/dicom/api.h"
#include "toolkit/dicom/parts.h"
#include "toolkit/dicom/prescan.h"

#include <string>

namespace {

// The database load timer exists from the moment the module is loaded.
ACE_High_Res_Timer* loadTimer() {
  static ACE_High_Res_Timer timer;
  return &timer;
}
[[maybe_unused]] const ACE_High_Res_Timer* const kTimerAtLoad = loadTimer();

void timerStart() { loadTimer()->start(); }
void timerStop() { loadTimer()->stop(); }
uint64_t timerElapsed() {
  ACE_hrtime_t ns = 0;
  loadTimer()->elapsed_time(ns);
  return static_cast<uint64_t>(ns);
}

int prescanFileEntry(const char* hostPath, char* why, size_t whySize) {
  std::string reason = qxdicom::prescanFile(hostPath, qxdicom::kHeaderLimits);
  if (reason.empty()) return 0;
  if (why && whySize) qxCopyUtf8(why, whySize, reason.c_str());
  return 1;
}

const qx_dicom_api kApi = {
    QX_DICOM_API_VERSION,
    sizeof(qx_dicom_api),
    qxdicom::readHeader,
    qxdicom::readDicomdir,
    qxdicom::imageOpen,
    qxdicom::imageGet,
    qxdicom::imageClose,
    qxdicom::dictionaryGet,
    qxdicom::listAttributes,
    timerStart,
    timerStop,
    timerElapsed,
    prescanFileEntry,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const qx_dicom_api* qx_dicom_module(void) {
  qxdicom::quietLogging();
  qxdicom::readUnknownVrByDictionary();
  return &kApi;
}
