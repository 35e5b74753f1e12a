// database_tree.cpp: the patient, study and series tree of the ticked
// database locations, each with its load time and image count.
#include <cstdint>
#include <string>

#include "browser/field_presence.h"
#include "browser/location_entry.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"
#include "toolkit/template.h"

namespace {

// Writes the tree of one opened database. The three lists are reused for
// every call of their kind; the caller releases them.
void writeTree(FILE* page, DicomDB& db, const std::string& formName, db_patient_list_tag& patients,
               db_study_list_tag& studies, db_series_list_tag& series) {
  db.FindPatients(&patients);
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
