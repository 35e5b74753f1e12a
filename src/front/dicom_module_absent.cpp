// dicom_module_absent.cpp: the front program has no DICOM module. Requests
// that need it are handed to the full program before they are answered (see
// hand_over.h), so these are reached only through an action whose row in the
// page builder's table does not say that it reads DICOM.
#include "toolkit/dicom_module.h"

const qx_dicom_api* dicomModule() { return nullptr; }

const char* dicomModuleProblem() {
  return "DICOM module not available: this page was not handed to the console's DICOM program";
}

bool dicomModuleLoaded() { return false; }

// Nothing else in the front loads a shared object either: SQLite's extension
// loading, never switched on here, is the only other caller, and a static
// program could not use an object built against the shared C library. The
// link sends its calls here (--wrap=dlopen), so that the link stays free of
// the C library's warning about dlopen in static programs.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }
