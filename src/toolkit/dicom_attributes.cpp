// dicom_attributes.cpp: the header view's rows from the DICOM module.
#include "toolkit/dicom_attributes.h"

#include "toolkit/dicom_module.h"

namespace {

void collect(void* context, int depth, uint16_t group, uint16_t element, const char* vr, const char* name,
             const char* value, size_t valueLength) {
  auto* rows = static_cast<std::vector<dicom_attribute_t>*>(context);
  // A value's first kMaxShownValue bytes may take up to four times as much
  // as UTF-8 (a Chinese text in GB18030, say).
  char shown[4 * kMaxShownValue + 1];
  qxCopyUtf8(shown, sizeof shown, value ? value : "");
  rows->push_back({depth, group, element, vr ? vr : "", name ? name : "", shown, valueLength});
}

}  // namespace

dicom_attribute_list_t listDicomAttributes(const std::string& hostPath) {
  dicom_attribute_list_t list;
  const qx_dicom_api* api = dicomModule();
  if (api == nullptr) {
    list.problem = dicomModuleProblem();
    return list;
  }
  char error[256] = {0};
  int result = api->list_attributes(hostPath.c_str(), &list.rows, collect, kMaxAttributeRows, error, sizeof error);
  list.read = result != 0;
  list.complete = result != 2;
  if (!list.read) list.problem = *error ? error : "not a DICOM file";
  return list;
}
