// dicom_module.h: loading the DICOM module (libqxdicom.so) on first use.
//
// The module is looked for at $QX_DICOM_MODULE when set, else beside the
// running program (the directory of /proc/self/exe), else one directory up
// (test programs live in the build tree's tests/ folder). It is loaded at
// most once per process and never unloaded.
#pragma once
#include "toolkit/dicom/api.h"

// The module's entry table, loading it when needed; nullptr when it cannot
// be loaded (dicomModuleProblem() says why). Thread-safe.
const qx_dicom_api* dicomModule();
// Why the module could not be loaded, or "".
const char* dicomModuleProblem();
// Whether the module has been loaded in this process (does not load it).
bool dicomModuleLoaded();
