// query_forms.cpp: the four query form pages and the location choice they
// share.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/locations.h"
#include "archive/queries.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"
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

// The index query searches the series index, a snapshot: the form says
// when it was taken and which locations changed since, and offers a new
// one. Only stats and the locations' SQLite indexes are read: the page
// stays one that never loads the DICOM module.
void writeSeriesIndexFreshness(FILE* page) {
  struct stat st;
  if (stat(hostPath(seriesIndexPath()).c_str(), &st) != 0) {
    pagef(page, "<p class=\"freshness\">The series index has not been built yet. "
                "<a href=\"qxportal.exe?kv1=idxgen\">Build the series index</a></p>\n");
    return;
  }
  char built[32];
  struct tm local;
  strftime(built, sizeof built, "%Y-%m-%d %H:%M:%S", localtime_r(&st.st_mtim.tv_sec, &local));
  pagef(page, "<p class=\"freshness\">Series index built %s</p>\n", built);
  int64_t since = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::vector<std::string> changed;
  KeyValueHandling reader(confPath("DatabaseLocations.conf").c_str());
  for (; reader.sectionValid(); reader.nextSection()) {
    location_values_t location;
    readLocationValues(reader, &location);
    if (databaseChangedSince(location.directory, since))
      changed.push_back(*location.device ? location.device : reader.sectionName());
  }
  if (changed.empty()) return;
  std::string names;
  for (const std::string& name : changed) names += (names.empty() ? "" : ", ") + name;
  pagef(page, "<p class=\"freshness stale\">Changed since then: %s. "
              "<a href=\"qxportal.exe?kv1=idxgen\">Rebuild the series index</a></p>\n", names.c_str());
}

}  // namespace

bool showQueryForm(FILE* tpl, FILE* page) {
  writeFormWithLocations(tpl, page, "QUERY_FORM", "QUERY_FORM_END");
  writeSeriesIndexFreshness(page);
  return true;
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
