// database_tree.cpp: the patient, study and series tree of the ticked
// database locations, each with its load time and image count, a page of
// patients at a time. Patients and studies fold; every series can be ticked
// and the location's form sends, exports or shows the ticked ones.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "browser/field_presence.h"
#include "archive/queries.h"
#include "browser/location_entry.h"
#include "cgi/request.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/repeat_guard.h"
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

// A page of at most this many patients shows them unfolded; a longer page
// shows their names only, to be opened one by one.
constexpr int kPatientsShownOpen = 20;

// "1 image", "2 images": the counts beside patients, studies and series.
std::string counted(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// One series: its check box (the field name "cb_<key>" of the query rows,
// so that the location's form acts on it with View, Export and Send), the
// link to its pictures, and its modality, number and image count.
void writeSeriesLine(FILE* page, DicomDB& db, const std::string& formName, const db_patient_tag& patient,
                     const db_series_tag& entry) {
  std::string link = programLink({{"kv1", "dbim"}, {"kv2", entry.series_key}, {"kv3", formName}});
  std::string number = std::to_string(entry.series_number);
  // A series without description is named by its number: a link needs a text.
  std::string name = *entry.series_description ? entry.series_description : "Series " + number;
  std::string facts;
  if (*entry.modality) facts = std::string(entry.modality) + " \xC2\xB7 ";
  facts += "series " + number + " \xC2\xB7 " + counted(db.CountImages(&entry), "image", "images");
  pagef(page,
        "        <li><input type=\"checkbox\" name=\"cb_%s\" aria-label=\"Select %s, series %s %s\"> "
        "<a href=\"%s\">%s</a> <span class=\"facts\">%s</span></li>\n",
        entry.series_key, patient.patient_name, number.c_str(), entry.series_description, link.c_str(),
        name.c_str(), facts.c_str());
}

// One study, folded open: its date and description, a box that ticks all
// its series when it has more than one, and the series.
void writeStudy(FILE* page, DicomDB& db, const std::string& formName, const db_patient_tag& patient,
                const db_study_tag& study, db_series_list_tag& series) {
  db.FindSeries(&study, &series);
  pagef(page, "     <li class=\"study\" data-select-scope><details open><summary>");
  if (*study.study_date) pagef(page, "<span class=\"date\">%s</span> ", study.study_date);
  pagef(page, "%s <span class=\"facts\">%s</span></summary>\n",
        *study.study_description ? study.study_description : "(no study description)",
        counted(series.count, "series", "series").c_str());
  if (series.count > 1)
    pagef(page,
          "     <label class=\"select-all\"><input type=\"checkbox\" data-select-all> All series of this "
          "study</label>\n");
  pagef(page, "     <ul>\n");
  for (int r = 0; r < series.count; ++r) writeSeriesLine(page, db, formName, patient, series.entries[r]);
  pagef(page, "     </ul>\n");
  pagef(page, "     </details></li>\n");
}

// Writes the patients of one page of an opened database. The study and
// series lists are reused for every call of their kind; the caller
// releases them.
void writeTree(FILE* page, DicomDB& db, const std::string& formName, const db_patient_list_tag& patients,
               db_study_list_tag& studies, db_series_list_tag& series) {
  const char* folded = patients.count <= kPatientsShownOpen ? " open" : "";
  for (int p = 0; p < patients.count; ++p) {
    // The inner Find calls refill only the study and series lists, so the
    // patient and study entries stay valid while their children are walked.
    const db_patient_tag& patient = patients.entries[p];
    db.FindStudies(&patient, &studies);
    pagef(page, "   <li class=\"liOpen\"><details%s><summary><span class=\"patient\">%s</span>", folded,
          patient.patient_name);
    if (*patient.patient_id) pagef(page, " <span class=\"pid\">ID %s</span>", patient.patient_id);
    pagef(page, " <span class=\"facts\">%s</span></summary>\n",
          counted(studies.count, "study", "studies").c_str());
    pagef(page, "   <ul>\n");
    for (int s = 0; s < studies.count; ++s) writeStudy(page, db, formName, patient, studies.entries[s], series);
    pagef(page, "   </ul>\n");
    pagef(page, "   </details></li>\n");
  }
}

}  // namespace

bool showDatabaseTree(FILE* tpl, FILE* page) {
  std::string path = confPath("DatabaseLocations.conf");
  KeyValueHandling locations(path.c_str());
  nv_TransferSection(tpl, "DB_TREE_HEADER", page);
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
    pagef(page, "<h2 class=\"tree-location\">%s</h2>\n",
          location.device.empty() ? ("Location " + location.name).c_str() : location.device.c_str());
    // The load lines stay for whoever measures, folded away from the tree.
    pagef(page, "<details class=\"diag\"><summary>Load details</summary>\n");
    pagef(page, "Loading database from %s...<BR>\n", location.device.c_str());

    uint64_t nanoseconds = 0;
    databaseLoadTimer.start();
    DicomDB db(location.directory.c_str());
    databaseLoadTimer.stop();
    databaseLoadTimer.elapsed_time(nanoseconds);
    pagef(page, "%s>>Elapsed %f sec\n", "Loaded", static_cast<double>(nanoseconds) * 1e-9);
    pagef(page, "%d images\n", db.GetEntries());
    pagef(page, "</details>\n");
    if (const char* problem = db.problem(); problem && *problem) pagef(page, "%s<BR>\n", problem);
    if (const char* freshness = db.freshness(); *freshness)
      pagef(page, "<span class=\"freshness\">%s</span><BR>\n", freshness);

    db_patient_list_tag patients{};
    db_study_list_tag studies{};
    db_series_list_tag series{};
    const int perPage = patientsPerPage();
    long long from = atoll(formValue("tree_from").c_str());
    if (from < 0 || from > INT32_MAX) from = 0;
    int64_t total = 0;
    db.FindPatientsPage(static_cast<int>(from), perPage, &patients, &total);
    writeTreeCount(page, formName, total, from, perPage);
    nv_TransferSection(tpl, "DB_LIST", page);
    writeTree(page, db, formName, patients, studies, series);
    pagef(page, "</ul>\n");
    // The location's form acts on its ticked series as the query results
    // do: the same receivers, export directory, token and buttons, with the
    // location in place of a directory.
    if (patients.count > 0) {
      writeSendOptions(tpl, page);
      transferResultButtons(tpl, page, "DB_TREE_BUTTONS", formName.c_str());
    } else {
      pagef(page, "</form>\n");
    }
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
