// query_forms.cpp: the four query form pages and the location choice they
// share.
#include <cstring>
#include <string>

#include "archive/locations.h"
#include "archive/queries.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/template.h"

bool writeLocationOptions(FILE* page) {
  std::string confFile = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(confFile.c_str());
  for (; reader.sectionValid(); reader.nextSection()) {
    location_values_t location;
    readLocationValues(reader, &location);
    pagef(page, "<option value=\"%s\">%s\n", reader.sectionName(), location.device);
  }
  return true;
}

namespace {

bool writeFormWithLocations(FILE* tpl, FILE* page, const char* opening, const char* closing) {
  nv_TransferSection(tpl, opening, page);
  nv_TransferSection(tpl, "QUERY_FORM_FS", page);
  writeLocationOptions(page);
  nv_TransferSection(tpl, "QUERY_FORM_FS_END", page);
  nv_TransferSection(tpl, closing, page);
  return true;
}

}  // namespace

bool showQueryForm(FILE* tpl, FILE* page) {
  return writeFormWithLocations(tpl, page, "QUERY_FORM", "QUERY_FORM_END");
}

bool showAttributeQueryForm(FILE* tpl, FILE* page) {
  return writeFormWithLocations(tpl, page, "QUERY_FORM_ATT", "QUERY_ATT_FORM_END");
}

bool showFilesystemQueryForm(FILE* tpl, FILE* page) {
  nv_TransferSection(tpl, "QUERY_FORM_CD", page);
  nv_TransferSection(tpl, "QUERY_FORM_CD_END", page);
  return true;
}

bool showReplaceQueryForm(FILE* tpl, FILE* page) {
  nv_TransferSection(tpl, "QUERY_FORM_REPLACE", page);
  return true;
}
