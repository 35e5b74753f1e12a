// database_tree.cpp: the patient, study and series tree of the ticked
// database locations, each with its load time and image count, a page of
// patients at a time.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser/field_presence.h"
#include "browser/location_entry.h"
#include "cgi/request.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"
#include "toolkit/template.h"

namespace {

// Patients on one page of a location's tree: a million series would make a
// page of over a hundred megabytes. QX_TREE_PAGE_PATIENTS sets another size.
int patientsPerPage() {
  const char* setting = getenv("QX_TREE_PAGE_PATIENTS");
  long long rows = setting ? atoll(setting) : 0;
  return rows > 0 && rows < 1000000 ? static_cast<int>(rows) : 1000;
}

// The link to the tree of one location from patient number from on.
std::string treePageLink(const std::string& formName, int64_t from) {
  std::string fromText = std::to_string(from);
  return programLink({{"dbex", "Show"}, {formName.c_str(), "on"}, {"tree_from", fromText}});
}

// Which patients this page shows, with links to the pages around it; only
// when the tree does not fit one page.
void writeTreeCount(FILE* page, const std::string& formName, int64_t total, int64_t from, int perPage) {
  if (total <= perPage && from == 0) return;
  int64_t last = std::min<int64_t>(total, from + perPage);
  if (from >= total)
    pagef(page, "<p class=\"count\">%lld patients; none from number %lld on.</p>\n", static_cast<long long>(total),
          static_cast<long long>(from + 1));
  else
    pagef(page, "<p class=\"count\">%lld patients; patients %lld to %lld are listed.</p>\n",
          static_cast<long long>(total), static_cast<long long>(from + 1), static_cast<long long>(last));
  pagef(page, "<nav class=\"pages\">");
  if (from > 0)
    pagef(page, "<a class=\"button\" href=\"%s\">Previous %d</a> ",
          treePageLink(formName, from > perPage ? from - perPage : 0).c_str(), perPage);
  if (last < total)
    pagef(page, "<a class=\"button\" href=\"%s\">Next %lld</a>", treePageLink(formName, last).c_str(),
          static_cast<long long>(std::min<int64_t>(perPage, total - last)));
  pagef(page, "</nav>\n");
}

// Writes one page of the tree of one opened database. The three lists are
// reused for every call of their kind; the caller releases them.
void writeTree(FILE* page, DicomDB& db, const std::string& formName, db_patient_list_tag& patients,
               db_study_list_tag& studies, db_series_list_tag& series) {
  const int perPage = patientsPerPage();
  long long from = atoll(formValue("tree_from").c_str());
  if (from < 0 || from > INT32_MAX) from = 0;
  int64_t total = 0;
  db.FindPatientsPage(static_cast<int>(from), perPage, &patients, &total);
  writeTreeCount(page, formName, total, from, perPage);
  for (int p = 0; p < patients.count; ++p) {
    // The inner Find calls refill only the study and series lists, so the
    // patient and study entries stay valid while their children are walked.
    const db_patient_tag& patient = patients.entries[p];
    pagef(page, "   <li class=\"liOpen\">%s\n", patient.patient_name);
    pagef(page, "   <ul>\n");
    db.FindStudies(&patient, &studies);
    for (int s = 0; s < studies.count; ++s) {
      const db_study_tag& study = studies.entries[s];
      pagef(page, "     <li>%s\n", study.study_description);
      pagef(page, "     <ul>\n");
      db.FindSeries(&study, &series);
      for (int r = 0; r < series.count; ++r) {
        const db_series_tag& entry = series.entries[r];
        std::string link = programLink({{"kv1", "dbim"}, {"kv2", entry.series_key}, {"kv3", formName}});
        pagef(page, "        <li><a href=\"%s\">%s</a></li>\n", link.c_str(), entry.series_description);
      }
      pagef(page, "     </ul>\n");
    }
    pagef(page, "   </ul>\n");
    pagef(page, "   </li>\n");
  }
}

}  // namespace

bool showDatabaseTree(FILE* tpl, FILE* page) {
  std::string path = confPath("DatabaseLocations.conf");
  KeyValueHandling locations(path.c_str());
  int ticked = 0;
  for (const auto& section : locations.sections()) {
    LocationEntry location = locationOf(section);
    std::string formName = location.formName();
    if (!isFieldSubmitted(formName.c_str())) continue;
    ++ticked;
    if (const char* problem = locationProblem(location); *problem) {
      pagef(page, "Location %s skipped: %s<BR>\n", location.name.c_str(), problem);
      continue;
    }
    pagef(page, "Loading database from %s...<BR>\n", location.device.c_str());

    uint64_t nanoseconds = 0;
    databaseLoadTimer.start();
    DicomDB db(location.directory.c_str());
    databaseLoadTimer.stop();
    databaseLoadTimer.elapsed_time(nanoseconds);
    pagef(page, "%s>>Elapsed %f sec\n", "Loaded", static_cast<double>(nanoseconds) * 1e-9);
    pagef(page, "%d images\n", db.GetEntries());
    if (const char* problem = db.problem(); problem && *problem) pagef(page, "%s<BR>\n", problem);
    if (const char* freshness = db.freshness(); *freshness)
      pagef(page, "<span class=\"freshness\">%s</span><BR>\n", freshness);
    nv_TransferSection(tpl, "DB_LIST", page);

    db_patient_list_tag patients{};
    db_study_list_tag studies{};
    db_series_list_tag series{};
    writeTree(page, db, formName, patients, studies, series);
    freePatientList(&patients);
    freeStudyList(&studies);
    freeSeriesList(&series);
  }
  if (ticked == 0)
    pagef(page,
          "<p class=\"message\">No database location ticked: tick one or more locations on the Database page, "
          "then press Browse again.</p>\n");
  return true;
}
