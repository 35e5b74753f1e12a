// dicom_module_loader.cpp: dlopen of the DICOM module, once per process.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "host/files.h"
#include "toolkit/dicom_module.h"

namespace {

// load runs under loadOnce, and loadedApi and loadProblem are written only there; loaded is atomic
// so that dicomModuleLoaded can ask without loading.
std::once_flag loadOnce;
const qx_dicom_api* loadedApi = nullptr;
std::atomic<bool> loaded{false};
std::string loadProblem;

const qx_dicom_api* tryLoad(const std::string& path, std::string* why) {
  // RTLD_NOW resolves every symbol now, so a missing one fails here rather than at first use;
  // RTLD_LOCAL keeps the module's symbols to itself.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = dlerror();
    *why = message ? message : ("cannot load " + path);
    return nullptr;
  }
  auto entry = reinterpret_cast<qx_dicom_entry>(dlsym(handle, QX_DICOM_ENTRY_NAME));
  const qx_dicom_api* api = entry ? entry() : nullptr;
  // The version must match exactly; the table may be larger than this program's struct but not
  // smaller.
  if (api == nullptr || api->version != QX_DICOM_API_VERSION || api->size < sizeof(qx_dicom_api)) {
    *why = path + " is not a DICOM module of this program's version";
    // A rejected module is unloaded; an accepted one is never closed, so the table stays valid for
    // the process.
    dlclose(handle);
    return nullptr;
  }
  return api;
}

void load() {
  const char* configured = getenv("QX_DICOM_MODULE");
  if (configured != nullptr && *configured != '\0') {
    loadedApi = tryLoad(configured, &loadProblem);
  } else {
    std::string dir = runningProgramDirectory();
    std::string first;
    loadedApi = tryLoad(dir + "/libqxdicom.so", &first);
    if (loadedApi == nullptr) {
      std::string second;
      loadedApi = tryLoad(dir + "/../libqxdicom.so", &second);
#ifdef QX_INSTALLED_DICOM_MODULE
      // Installed on a host: the module in its own folder (/usr/lib/qxportal).
      if (loadedApi == nullptr && access(QX_INSTALLED_DICOM_MODULE, R_OK) == 0)
        loadedApi = tryLoad(QX_INSTALLED_DICOM_MODULE, &first);
#endif
      // The reason from the second candidate is dropped; the reason from the first candidate is
      // the one reported.
      if (loadedApi == nullptr) loadProblem = first;
    }
  }
  if (loadedApi != nullptr) loadProblem.clear();
  else loadProblem = "DICOM module not available: " + loadProblem;
  loaded = loadedApi != nullptr;
}

}  // namespace

const qx_dicom_api* dicomModule() {
  std::call_once(loadOnce, load);
  return loadedApi;
}

const char* dicomModuleProblem() {
  // Gives "" before any load attempt and after a successful one.
  if (!loaded && loadProblem.empty()) return "";
  return loadProblem.c_str();
}

bool dicomModuleLoaded() { return loaded; }
