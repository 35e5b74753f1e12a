// filesystem_query.cpp: listing every series of a directory's database (a
// medium, "qryexcd") and the series marked with '*' after re-creating a
// directory's database index ("qryexrep").
#include <cstring>
#include <string>

#include "archive/queries.h"
#include "cgi/request.h"
#include "host/files.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/dicomdb.h"
#include "toolkit/template.h"

namespace {

// The lists of one database walk; released when the walk ends.
struct WalkLists {
  db_patient_list_tag patients{};
  db_study_list_tag studies{};
  db_series_list_tag series{};
  ~WalkLists() {
    freePatientList(&patients);
    freeStudyList(&studies);
    freeSeriesList(&series);
  }
};

bool marked(const char* text) { return strchr(text, '*') != nullptr; }

// A path field's whole value (up to a zero byte), to be checked before use.
std::string wholeValue(const char* name) {
  const form_entry_t* entry = findFormEntry(name);
  return entry && entry->value ? std::string(entry->value) : std::string();
}


}  // namespace

bool queryFilesystem(FILE* tpl, FILE* page) {
  char fs[16];
  getFormString("fs", fs, sizeof fs);
  // A medium is named by the request: it must be a directory inside the
  // gateway's drives. A value longer than the field is refused, not cut: a
  // cut path names another directory.
  ConfinedPath medium = confineRequestPath("fs", wholeValue("fs"), false, sizeof fs - 1);
  if (!medium.ok) {
    pagef(page, "%s<br>\n", medium.message.c_str());
    return false;
  }
  if (traceOn(TRACE_DEBUG)) {
    pagef(page, "Query attributes:<br>\n");
    pagef(page, "fs='%s'<br>\n", fs);
    pagef(page, "<br>\n");
  }
  // A drive or directory that is not there has no series to act on: no
  // list, no buttons.
  if (!gwIsDirectory(medium.gatewayPath.c_str())) {
    pagef(page, "<p class=\"message\">There is no directory %s: check the drive letter and the path.</p>\n",
          medium.gatewayPath.c_str());
    return false;
  }
  nv_TransferSection(tpl, "DB_LISTVIEW_HEADER_CD", page);
  DicomDB db(medium.gatewayPath.c_str(), "DD");
  if (*db.problem()) pagef(page, "%s<br>\n", db.problem());
  WalkLists lists;
  db.FindPatients(&lists.patients);
  for (int p = 0; p < lists.patients.count; ++p) {
    const db_patient_tag& patient = lists.patients.entries[p];
    db.FindStudies(&patient, &lists.studies);
    for (int s = 0; s < lists.studies.count; ++s) {
      const db_study_tag& study = lists.studies.entries[s];
      db.FindSeries(&study, &lists.series);
      for (int r = 0; r < lists.series.count; ++r) {
        const db_series_tag& series = lists.series.entries[r];
        pagef(page,
              "<tr><td><input type=\"checkbox\" id=\"cb_%s\" name=\"cb_%s\" aria-label=\"Select %s, series %d %s\"/>"
              "</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td>\n",
              series.series_key, series.series_key, patient.patient_name, series.series_number,
              series.series_description, patient.patient_name, study.study_description,
              study.study_date, study.study_id, series.series_description, series.series_number);
      }
    }
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  writeSendOptions(tpl, page);
  // The buttons hand the directory on to the series actions for media.
  const replacement_t fsValue[] = {{"$fs$", medium.gatewayPath.c_str()}};
  nv_TransferSection_r(tpl, "QRY_BUTTONS_CD", page, 1, fsValue);
  return true;
}

bool queryReplace(FILE* tpl, FILE* page) {
  char directory[256];
  getFormString("directory", directory, sizeof directory);
  if (!directory[0]) {
    pagef(page, "Please enter directory!<br>\n");
    return false;
  }
  // Re-creating an index writes into the directory: only one inside the
  // gateway's drives.
  ConfinedPath checked = confineRequestPath("directory", wholeValue("directory"), false, sizeof directory - 1);
  if (!checked.ok) {
    pagef(page, "%s<br>\n", checked.message.c_str());
    return false;
  }
  DicomDB db(checked.gatewayPath.c_str(), "-r");
  nv_TransferSection(tpl, "DB_LISTVIEW_HEADER", page);
  if (*db.problem()) pagef(page, "%s<br>\n", db.problem());
  WalkLists lists;
  db.FindPatients(&lists.patients);
  for (int p = 0; p < lists.patients.count; ++p) {
    const db_patient_tag& patient = lists.patients.entries[p];
    // One count of marks per patient: raised by a marked name, study or
    // series, never lowered within the patient; a series is listed while
    // the count is above 0.
    int marks = marked(patient.patient_name) ? 1 : 0;
    db.FindStudies(&patient, &lists.studies);
    for (int s = 0; s < lists.studies.count; ++s) {
      const db_study_tag& study = lists.studies.entries[s];
      if (marked(study.study_description)) ++marks;
      db.FindSeries(&study, &lists.series);
      for (int r = 0; r < lists.series.count; ++r) {
        const db_series_tag& series = lists.series.entries[r];
        if (marked(series.series_description)) ++marks;
        if (marks <= 0) continue;
        if (traceOn(TRACE_DEBUG))
          pagef(page, "Series %d %s fits<br>\n", series.series_number, series.series_description);
        // No action is offered on this list, so its rows carry no check box
        // (a box would name an unrelated index record) and no location.
        pagef(page,
              "<tr><td></td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td></td>\n",
              patient.patient_name, study.study_description, study.study_date, study.study_id,
              series.series_description, series.series_number);
      }
    }
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  nv_TransferSection(tpl, "QUERY_REP_FORM_END", page);
  return true;
}
