// filesystem_query.cpp: listing every series of a directory's database (a
// medium, "qryexcd") and the series marked with '*' after re-creating a
// directory's database index ("qryexrep").
#include <cstring>
#include <string>

#include "actions/export_targets.h"
#include "archive/database_walk.h"
#include "archive/queries.h"
#include "cgi/request.h"
#include "host/files.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/trace.h"
#include "pages/repeat_guard.h"
#include "pages/views.h"
#include "toolkit/dicomdb.h"
#include "toolkit/template.h"

namespace {

bool marked(const char* text) { return strchr(text, '*') != nullptr; }



}  // namespace

bool queryFilesystem(FILE* tpl, FILE* page) {
  char fs[16];
  getFormString("fs", fs, sizeof fs);
  // A medium is named by the request: it must be a directory inside the
  // gateway's drives. A value longer than the field is refused, not cut: a
  // cut path names another directory.
  ConfinedPath medium = confineRequestPath("fs", formValue("fs"), false, sizeof fs - 1);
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
  forEachSeries(db, [page](const series_visit_t& at) {
    pagef(page,
          "<tr><td><input type=\"checkbox\" id=\"cb_%s\" name=\"cb_%s\" aria-label=\"Select %s, series %d %s\"/>"
          "</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td>\n",
          at.series.series_key, at.series.series_key, at.patient.patient_name, at.series.series_number,
          at.series.series_description, at.patient.patient_name, at.study.study_description, at.study.study_date,
          at.study.study_id, at.series.series_description, at.series.series_number);
    return true;
  });
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  writeSendOptions(tpl, page);
  // The buttons hand the directory on to the series actions for media.
  transferResultButtons(tpl, page, "QRY_BUTTONS_CD", medium.gatewayPath.c_str());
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
  ConfinedPath checked =
      confineWriteTarget("directory", formValue("directory"), WriteTarget::LocationIndex, sizeof directory - 1);
  if (!checked.ok) {
    pagef(page, "%s<br>\n", checked.message.c_str());
    return false;
  }
  DicomDB db(checked.gatewayPath.c_str(), "-r");
  nv_TransferSection(tpl, "DB_LISTVIEW_HEADER", page);
  if (*db.problem()) pagef(page, "%s<br>\n", db.problem());
  // One count of marks per patient: raised by a marked name, study or
  // series, never lowered within the patient; a series is listed while the
  // count is above 0. The filter sees every patient and study, also those
  // without series.
  int marks = 0;
  walk_filter_t countMarks{[&](const db_patient_tag& patient) {
                             marks = marked(patient.patient_name) ? 1 : 0;
                             return true;
                           },
                           [&](const db_study_tag& study) {
                             if (marked(study.study_description)) ++marks;
                             return true;
                           }};
  forEachSeries(
      db,
      [&](const series_visit_t& at) {
        if (marked(at.series.series_description)) ++marks;
        if (marks <= 0) return true;
        if (traceOn(TRACE_DEBUG))
          pagef(page, "Series %d %s fits<br>\n", at.series.series_number, at.series.series_description);
        // No action is offered on this list, so its rows carry no check box
        // (a box would name an unrelated index record) and no location.
        pagef(page,
              "<tr><td></td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td></td>\n",
              at.patient.patient_name, at.study.study_description, at.study.study_date, at.study.study_id,
              at.series.series_description, at.series.series_number);
        return true;
      },
      countMarks);
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  nv_TransferSection(tpl, "QUERY_REP_FORM_END", page);
  return true;
}
