// series_index.cpp: writing the series index file of all database locations
// ("idxgen") and re-creating each location's own database index ("idxgen2").
#include <cstring>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "archive/locations.h"
#include "archive/series_index_stamps.h"
#include "audit/audit.h"
#include "host/files.h"
#include "html/page.h"
#include "html/progress.h"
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

// The records on their way into the new index file: gathered in batches of
// a fixed size (about 1 MB), so the memory needed stays the same however
// many series the locations hold. The file is a FileReplacement: readers
// keep seeing the previous index, whole, until the new one is complete and
// renamed over it; on failure the old file is untouched.
class IndexFileWriter {
 public:
  explicit IndexFileWriter(const std::string& indexPath) : file_(indexPath.c_str(), 0660) { batch_.reserve(kBatch); }

  index_record_t& next() {
    if (batch_.size() == kBatch) flush();
    ++count_;
    return batch_.emplace_back();
  }

  int count() const { return count_; }

  bool finish(std::string* problem) {
    flush();
    return file_.commit(problem);
  }

 private:
  static constexpr size_t kBatch = 1365;

  void flush() {
    file_.write(batch_.data(), batch_.size() * sizeof(index_record_t));
    batch_.clear();
  }

  FileReplacement file_;
  std::vector<index_record_t> batch_;
  int count_ = 0;
};

// Writes every series of one database location to the index, in walk
// order; the stamp of the location's index state they were read from goes
// to stamp.
void collectLocation(FILE* page, const char* directory, int locationNumber, IndexFileWriter& index,
                     index_stamp_t* stamp) {
  DicomDB db(directory);
  if (*db.problem()) pagef(page, "%s<BR>\n", db.problem());
  db.ForEachSeries(
      [&](const db_patient_tag& patient, const db_study_tag& study, const db_series_tag& series) {
        if (traceOn(TRACE_DEBUG))
          pagef(page, "Pat %s, Stu %s (%s), Ser %s # %d  FS %d<br>\n", patient.patient_name,
                study.study_description, study.study_key, series.series_description, series.series_number,
                locationNumber);
        index_record_t& record = index.next();
        fillIndexRecord(&record, &patient, &study, &series);
        record.location_number = locationNumber;
        return true;
      },
      stamp);
}

}  // namespace

bool generateSeriesIndex(FILE* /*tpl*/, FILE* page) {
  std::string confFile = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(confFile.c_str());
  std::string indexPath = seriesIndexPath();
  IndexFileWriter index(indexPath);
  std::vector<location_stamp_t> stamps;
  const int locations = reader.sectionCount();
  for (int done = 0; reader.sectionValid(); reader.nextSection()) {
    writeProgress(page, done++, locations, "location");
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
    stamps.push_back({location.directory, {}});
    collectLocation(page, location.directory, locationNumber, index, &stamps.back().stamp);
  }
  writeProgress(page, locations, locations, "location");
  pagef(page, "Write %d records to file %s\n", index.count(), indexPath.c_str());
  std::string problem;
  if (!index.finish(&problem)) {
    pagef(page, "Could not write the series index file %s: %s; the previous index is unchanged<BR>\n",
          indexPath.c_str(), problem.c_str());
    auditFailure(true, "series index not written: " + problem);
  } else {
    writeSeriesIndexStamps(stamps);  // without them the query form only opens each location's index
  }
  return true;
}

bool recreateLocationIndexes(FILE* /*tpl*/, FILE* page) {
  std::string confFile = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(confFile.c_str());
  const int locations = reader.sectionCount();
  for (int done = 0; reader.sectionValid(); reader.nextSection()) {
    writeProgress(page, done++, locations, "location");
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
    if (*db.problem()) {
      pagef(page, "%s<BR>\n", db.problem());
      auditFailure(false, db.problem());
    }
  }
  writeProgress(page, locations, locations, "location");
  return true;
}
