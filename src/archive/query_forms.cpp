// query_forms.cpp: the four query form pages and the location choice they
// share.
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "archive/locations.h"
#include "archive/queries.h"
#include "archive/series_index_stamps.h"
#include "cgi/request.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"
#include "toolkit/template.h"

// The location chosen by the request ("fs"), marked selected so that a
// form shown again with a result keeps it; the template's "all locations"
// choice comes first, and a later selected option wins.
bool writeLocationOptions(FILE* page) {
  const std::string chosen = formValue("fs");
  std::string confFile = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(confFile.c_str());
  for (; reader.sectionValid(); reader.nextSection()) {
    location_values_t location;
    readLocationValues(reader, &location);
    const char* selected = chosen == reader.sectionName() ? " selected" : "";
    pagef(page, "<option value=\"%s\"%s>%s\n", reader.sectionName(), selected, location.device);
  }
  return true;
}

namespace {

// A field of a query form: its name, which is also its placeholder in the
// form's section ("$patient_name$"), and the value the empty form starts with.
struct FormField {
  const char* name;
  const char* initial;
};

const FormField kIndexFields[] = {{"patient_name", ""},       {"study_description", ""}, {"series_description", ""},
                                  {"study_id", ""},           {"studate_min", "1900-01-01"},
                                  {"studate_max", "2099-12-31"}, {"series_number", ""}};
const FormField kAttributeFields[] = {{"att_00100010", ""}, {"att_00100020", ""}, {"att_00100040", ""},
                                      {"att_00080060", ""}, {"att_00081030", ""}, {"att_0008103E", ""},
                                      {"att_00180015", ""}, {"att_00080080", ""}};
const FormField kMediumFields[] = {{"fs", ""}};

// Writes a form section with each field's placeholder filled: with the
// request's value when the request has the field (a result page shows the
// criteria it used, an emptied field stays empty), else the initial value.
// Values are escaped by the transfer.
template <size_t N>
void writeFilledSection(FILE* tpl, FILE* page, const char* section, const FormField (&fields)[N]) {
  std::string placeholders[N], values[N];
  replacement_t list[N];
  for (size_t i = 0; i < N; ++i) {
    placeholders[i] = std::string("$") + fields[i].name + "$";
    const form_entry_t* entry = findFormEntry(fields[i].name);
    // Shown as the query used it: without blanks around it.
    values[i] = entry ? trimBlanks(formValue(fields[i].name)) : fields[i].initial;
    list[i] = replacement_t{placeholders[i].c_str(), values[i].c_str()};
  }
  nv_TransferSection_r(tpl, section, page, static_cast<int>(N), list);
}

template <size_t N>
bool writeFormWithLocations(FILE* tpl, FILE* page, const char* opening, const FormField (&fields)[N],
                            const char* closing) {
  writeFilledSection(tpl, page, opening, fields);
  nv_TransferSection(tpl, "QUERY_FORM_FS", page);
  writeLocationOptions(page);
  nv_TransferSection(tpl, "QUERY_FORM_FS_END", page);
  nv_TransferSection(tpl, closing, page);
  return true;
}

// The index query searches the series index, a snapshot: the form says
// when it was taken and which locations changed since, and offers a new
// one. Only stats and the locations' SQLite indexes are read: the page
// stays one that never loads the DICOM module. A location whose index is
// still in the state idxgen read it from is not even opened
// (series_index_stamps.h).
void writeSeriesIndexFreshness(FILE* page) {
  struct stat st;
  if (stat(hostPath(seriesIndexPath()).c_str(), &st) != 0) {
    pagef(page, "<p class=\"freshness\">The series index has not been built yet. "
                "<a href=\"qxportal.exe?kv1=confirm&amp;kv2=idxgen\">Build the series index</a></p>\n");
    return;
  }
  char built[32];
  struct tm local;
  strftime(built, sizeof built, "%Y-%m-%d %H:%M:%S", localtime_r(&st.st_mtim.tv_sec, &local));
  pagef(page, "<p class=\"freshness\">Series index built %s</p>\n", built);
  int64_t since = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const std::map<std::string, index_stamp_t> stamps = readSeriesIndexStamps(st);
  std::vector<std::string> changed;
  KeyValueHandling reader(confPath("DatabaseLocations.conf").c_str());
  for (; reader.sectionValid(); reader.nextSection()) {
    location_values_t location;
    readLocationValues(reader, &location);
    std::string freshness;
    const char* name = *location.device ? location.device : reader.sectionName();
    auto stamp = stamps.find(location.directory);
    if (databaseChangedSince(location.directory, since, &freshness, stamp == stamps.end() ? nullptr : &stamp->second))
      changed.push_back(name);
    if (!freshness.empty()) pagef(page, "<p class=\"freshness\">%s: %s</p>\n", name, freshness.c_str());
  }
  if (changed.empty()) return;
  std::string names;
  for (const std::string& name : changed) names += (names.empty() ? "" : ", ") + name;
  pagef(page, "<p class=\"freshness stale\">Changed since then: %s. "
              "<a href=\"qxportal.exe?kv1=confirm&amp;kv2=idxgen\">Rebuild the series index</a></p>\n", names.c_str());
}

}  // namespace

bool showQueryForm(FILE* tpl, FILE* page) {
  writeFormWithLocations(tpl, page, "QUERY_FORM", kIndexFields, "QUERY_FORM_END");
  writeSeriesIndexFreshness(page);
  return true;
}

bool showAttributeQueryForm(FILE* tpl, FILE* page) {
  return writeFormWithLocations(tpl, page, "QUERY_FORM_ATT", kAttributeFields, "QUERY_ATT_FORM_END");
}

bool showFilesystemQueryForm(FILE* tpl, FILE* page) {
  writeFilledSection(tpl, page, "QUERY_FORM_CD", kMediumFields);
  nv_TransferSection(tpl, "QUERY_FORM_CD_END", page);
  return true;
}

bool showReplaceQueryForm(FILE* tpl, FILE* page) {
  nv_TransferSection(tpl, "QUERY_FORM_REPLACE", page);
  return true;
}
