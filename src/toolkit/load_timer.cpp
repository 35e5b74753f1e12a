// load_timer.cpp: the process-wide database load timer: the module's timer
// when the DICOM module is there, a steady clock otherwise.
#include <chrono>

#include "toolkit/dicom_module.h"
#include "toolkit/dicomdb.h"

namespace {
// Used only when the module cannot be loaded, so that the timer still
// measures something.
std::chrono::steady_clock::time_point fallbackStart, fallbackStop;
}  // namespace

void DatabaseLoadTimer::start() {
  if (const qx_dicom_api* api = dicomModule()) api->timer_start();
  else fallbackStart = std::chrono::steady_clock::now();
}

void DatabaseLoadTimer::stop() {
  if (const qx_dicom_api* api = dicomModule()) api->timer_stop();
  else fallbackStop = std::chrono::steady_clock::now();
}

void DatabaseLoadTimer::elapsed_time(uint64_t& nanoseconds) const {
  if (const qx_dicom_api* api = dicomModule()) {
    nanoseconds = api->timer_elapsed_ns();
    return;
  }
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(fallbackStop - fallbackStart).count();
  nanoseconds = d > 0 ? static_cast<uint64_t>(d) : 0;
}
