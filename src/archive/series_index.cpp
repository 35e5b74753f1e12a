// series_index.cpp: writing the series index file of all database locations
// ("idxgen") and re-creating each location's own database index ("idxgen2").
#include <cstring>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "archive/locations.h"
#include "host/files.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"

bool fillIndexRecord(index_record_t* record, const db_patient_tag* patient, const db_study_tag* study,
                     const db_series_tag* series) {
  memset(record, 0, sizeof *record);
  copyTextBounded(record->patient_name, patient->patient_name);
  copyTextBounded(record->patient_extra1, patient->patient_id);
  copyTextBounded(record->patient_extra2, patient->patient_sex);
  copyTextBounded(record->patient_extra3, patient->patient_birth_date);
  copyTextBounded(record->study_key, study->study_key);
  copyTextBounded(record->study_description, study->study_description);
  copyTextBounded(record->study_date, study->study_date);
  copyTextBounded(record->study_id, study->study_id);
  copyTextBounded(record->series_key, series->series_key);
  copyTextBounded(record->series_description, series->series_description);
  record->series_number = series->series_number;
  copyTextBounded(record->series_extra, series->modality);
  return true;
}

namespace {

// Replaces the index file as a whole (see gwReplaceFile): a reader that
// maps the index at any moment sees either the complete old file or the
// complete new one, and a shorter new index leaves no old records behind. On
// failure the old file is untouched and the reason is written to the page.
bool replaceIndexFile(FILE* page, const std::string& indexPath, const std::vector<index_record_t>& records) {
  std::string problem;
  if (gwReplaceFile(indexPath.c_str(), records.data(), records.size() * sizeof(index_record_t), 0660, &problem))
    return true;
  pagef(page, "Could not write the series index file %s: %s; the previous index is unchanged<BR>\n",
        indexPath.c_str(), problem.c_str());
  return false;
}

// Adds every series of one database location to records, in walk order.
void collectLocation(FILE* page, const char* directory, int locationNumber, std::vector<index_record_t>& records) {
  DicomDB db(directory);
  if (*db.problem()) pagef(page, "%s<BR>\n", db.problem());
  db_patient_list_tag patients{};
  db_study_list_tag studies{};
  db_series_list_tag series{};
  db.FindPatients(&patients);
  for (int p = 0; p < patients.count; ++p) {
    const db_patient_tag& patient = patients.entries[p];
    db.FindStudies(&patient, &studies);
    for (int s = 0; s < studies.count; ++s) {
      const db_study_tag& study = studies.entries[s];
      db.FindSeries(&study, &series);
      for (int r = 0; r < series.count; ++r) {
        const db_series_tag& one = series.entries[r];
        // Room for the next record, in steps of 1000 records.
        if (records.size() + 1 >= records.capacity()) records.reserve(records.capacity() + 1000);
        if (traceOn(TRACE_DEBUG))
          pagef(page, "Pat %s, Stu %s (%s), Ser %s # %d  FS %d<br>\n", patient.patient_name,
                study.study_description, study.study_key, one.series_description, one.series_number,
                locationNumber);
        index_record_t& record = records.emplace_back();
        fillIndexRecord(&record, &patient, &study, &one);
        record.location_number = locationNumber;
      }
    }
  }
  freePatientList(&patients);
  freeStudyList(&studies);
  freeSeriesList(&series);
}

}  // namespace

bool generateSeriesIndex(FILE* /*tpl*/, FILE* page) {
  std::string confFile = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(confFile.c_str());
  std::vector<index_record_t> records;
  for (; reader.sectionValid(); reader.nextSection()) {
    int locationNumber = atoiText(reader.sectionName());
    location_values_t location;
    readLocationValues(reader, &location);
    pagef(page, "Loading images from %s, %s...<BR>\n", location.device, location.directory);
    fflush(page);
    if (location.directoryCut) {
      // A cut directory would name another directory: leave the location out.
      pagef(page, "The directory of location %s is longer than 255 characters; location skipped<BR>\n",
            reader.sectionName());
      continue;
    }
    collectLocation(page, location.directory, locationNumber, records);
  }
  std::string indexPath = seriesIndexPath();
  pagef(page, "Write %d records to file %s\n", static_cast<int>(records.size()), indexPath.c_str());
  replaceIndexFile(page, indexPath, records);
  return true;
}

bool recreateLocationIndexes(FILE* /*tpl*/, FILE* page) {
  std::string confFile = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(confFile.c_str());
  for (; reader.sectionValid(); reader.nextSection()) {
    location_values_t location;
    readLocationValues(reader, &location);
    pagef(page, "Recreating index for %s, %s...<BR>\n", location.device, location.directory);
    fflush(page);
    if (location.directoryCut) {
      pagef(page, "The directory of location %s is longer than 255 characters; location skipped<BR>\n",
            reader.sectionName());
      continue;
    }
    DicomDB db(location.directory, "-r");
    if (*db.problem()) pagef(page, "%s<BR>\n", db.problem());
  }
  return true;
}
