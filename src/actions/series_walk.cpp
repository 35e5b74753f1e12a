// series_walk.cpp: finding the series of a selection, shared by view,
// export and send.
#include "actions/series_walk.h"

#include <cstdlib>
#include <vector>

#include "archive/database_walk.h"
#include "audit/audit.h"
#include "browser/location_entry.h"
#include "cgi/request.h"
#include "host/paths.h"
#include "html/page.h"
#include "html/progress.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "toolkit/config.h"

database_location_t findLocationByNumber(int number) {
  database_location_t location;
  std::string path = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(path.c_str());
  for (const auto& section : reader.sections()) {
    if (atoiText(section.name.c_str()) != number) continue;
    location.found = true;
    for (const auto& item : section.items) {
      if (item.name == "Device")
        location.device = item.value;
      else if (item.name == "Directory")
        location.directory = item.value;
    }
  }
  return location;
}

database_location_t findLocationByFormName(const std::string& formName, std::string* problem) {
  database_location_t location;
  std::string path = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(path.c_str());
  for (const auto& section : reader.sections()) {
    LocationEntry entry = locationOf(section);
    if (entry.formName() != formName) continue;
    // A location the tree skips is no place to act on either.
    if (const char* reason = locationProblem(entry); *reason) {
      if (problem) *problem = std::string("location ") + entry.name + " cannot be used: " + reason;
      return location;
    }
    if (entry.directory.empty()) {
      if (problem) *problem = "location " + entry.name + " has no directory";
      return location;
    }
    location.found = true;
    location.device = entry.device;
    location.directory = entry.directory;
    return location;
  }
  if (problem) *problem = "there is no database location " + formName;
  return location;
}

SeriesCollector* seriesCollector = nullptr;

namespace {

// The image list of one walk, released when the walk ends.
struct ImageList {
  db_image_list_tag images{};
  ~ImageList() { freeImageList(&images); }
};

void writeProblem(FILE* page, const DicomDB& db, const std::string& directory) {
  const char* problem = db.problem();
  if (problem && *problem) pagef(page, "Database %s: %s<br>\n", directory.c_str(), problem);
}

// How the summary names a series: its description and number, or its key.
std::string seriesLabel(const db_series_tag& series) {
  std::string label = "Series ";
  if (series.series_description[0]) label += std::string("\"") + series.series_description + "\" ";
  if (series.series_number) label += std::to_string(series.series_number) + " ";
  return label + "(" + series.series_key + ")";
}

// Runs the per-image step on every image of series, then the completion
// line, or the failure line with the counts when some image failed. Returns
// the number of images that failed.
int processSeries(FILE* page, DicomDB& db, const db_series_tag& series, ImageList& lists,
                  const SeriesOperation& op) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Fit %s<br>\n", series.series_key);
  db.FindImages(&series, &lists.images);
  if (seriesCollector) {
    std::vector<db_image_tag> images(lists.images.entries, lists.images.entries + lists.images.count);
    if (op.uidFromFile) {
      for (db_image_tag& image : images) {
        DicomImage file;
        file.open(image.file_path);
        file.getAt(0x0008, 0x0018, image.instance_key, sizeof image.instance_key);
        file.close();
      }
    }
    seriesCollector->collect(seriesLabel(series), images);
    return 0;
  }
  // The step may write into the entry; it works on a copy so the list stays
  // as the database gave it.
  int failed = 0;
  const long long total = lists.images.count;
  writeProgress(page, 0, total, op.progressUnit);
  if (!op.step && !op.seriesStep) {
    // Only a planned job walks without steps; nothing to run here.
    pagef(page, "<span class=\"failed\">Series %s not processed: no step to run</span><br>\n", series.series_key);
    return 0;
  }
  if (op.seriesStep) {
    failed = op.seriesStep(std::vector<db_image_tag>(lists.images.entries, lists.images.entries + lists.images.count));
  } else {
    for (int i = 0; i < lists.images.count; ++i) {
      db_image_tag image = lists.images.entries[i];
      if (!op.step(image)) ++failed;
      writeProgress(page, i + 1, total, op.progressUnit);
    }
  }
  if (op.tally) {
    op.tally->images += total;
    op.tally->failedImages += failed;
    if (failed == 0) {
      ++op.tally->seriesDone;
    } else {
      char counts[64];
      snprintf(counts, sizeof counts, ": %d of %lld images failed", failed, total);
      op.tally->fail(seriesLabel(series) + counts);
    }
  }
  if (failed == 0) {
    if (op.completionLine) pageWriteHtml(page, op.completionLine);
  } else if (op.failureFormat) {
    pagef(page, op.failureFormat, failed, lists.images.count);
  }
  return failed;
}

// The series an action touched, for its audit record.
void auditVisit(const series_visit_t& at, int failed) {
  auditSeries(at.patient.patient_id, at.patient.patient_name, at.study.study_key, at.series.series_key, failed == 0);
}

}  // namespace

void writeRecordLine(FILE* page, const index_record_t& record) {
  pagef(page, "Patient Name %s, Study %s, Series %d<br>\n", recordText(record.patient_name).c_str(),
        recordText(record.study_id).c_str(), record.series_number);
}

bool sameIndexedPatientName(const char* recordName, const char* databaseName) {
  if (strcmp(recordName, databaseName) == 0) return true;
  char cut[sizeof(index_record_t::patient_name)];
  return !copyTextBounded(cut, databaseName) && strcmp(cut, recordName) == 0;
}

int walkIndexedSeries(FILE* page, const index_record_t& record, const database_location_t& location,
                      const SeriesOperation& op) {
  // An unknown location has no directory; opening the empty text would index
  // whatever directory the request happens to run in.
  if (location.directory.empty()) {
    pagef(page, "No database directory for location %d<br>\n", record.location_number);
    if (op.tally) op.tally->fail("No database directory for location " + std::to_string(record.location_number));
    return 0;
  }
  const std::string patientName = recordText(record.patient_name);
  const std::string studyKey = recordText(record.study_key);
  const std::string seriesKey = recordText(record.series_key);

  DicomDB db(location.directory.c_str());
  writeProblem(page, db, location.directory);
  ImageList lists;
  int processed = 0;
  walk_filter_t recordsSeries{
      [&](const db_patient_tag& patient) { return sameIndexedPatientName(patientName.c_str(), patient.patient_name); },
      [&](const db_study_tag& study) { return studyKey == study.study_key; }};
  // Only the series with the record's key are read: the cost and memory of
  // the walk follow the series asked for, not the size of the location.
  forEachSeriesWithKey(
      db, seriesKey.c_str(),
      [&](const series_visit_t& at) {
        if (op.comparisonTraces && traceOn(TRACE_DEBUG))
          pagef(page, "Comparing %s with %s<br>\n", at.series.series_key, seriesKey.c_str());
        if (seriesKey == at.series.series_key) {
          auditVisit(at, processSeries(page, db, at.series, lists, op));
          ++processed;
        }
        return true;
      },
      recordsSeries);
  if (processed == 0 && op.tally)
    op.tally->fail("Series " + seriesKey + " of patient " + patientName + " not found in database " +
                   location.directory);
  if (processed == 0)
    pagef(page,
          "<span class=\"failed\">Series %s of patient %s (study %s) not found in database %s; the series "
          "index may be out of date</span><br>\n",
          seriesKey.c_str(), patientName.c_str(), studyKey.c_str(), location.directory.c_str());
  return processed;
}

int searchDirectorySeries(FILE* page, const series_place_t& place, const std::string& key,
                          const SeriesOperation& op) {
  const std::string& directory = place.directory;
  if (directory.empty()) {
    pagef(page, "No directory to search for series %s<br>\n", key.c_str());
    if (op.tally) op.tally->fail("No directory to search for series " + key);
    return 0;
  }
  // A location is read through its index, and only the series with the key:
  // the cost follows the series asked for, not the size of the location. A
  // medium is scanned for the request.
  DicomDB db(directory.c_str(), place.locationIndex ? nullptr : "DD");
  writeProblem(page, db, directory);
  ImageList lists;
  int processed = 0;
  auto visit = [&](const series_visit_t& at) {
    if (op.comparisonTraces && traceOn(TRACE_DEBUG))
      pagef(page, "Comparing %s with %s<br>\n", at.series.series_key, key.c_str());
    if (key != at.series.series_key) return true;
    auditVisit(at, processSeries(page, db, at.series, lists, op));
    processed = 1;
    return false;  // the first match only
  };
  if (place.locationIndex)
    forEachSeriesWithKey(db, key.c_str(), visit);
  else
    forEachSeries(db, visit);
  if (processed) return 1;
  pagef(page, "<span class=\"failed\">Series %s not found in %s</span><br>\n", key.c_str(), directory.c_str());
  if (op.tally) op.tally->fail("Series " + key + " not found in " + directory);
  return 0;
}

bool isSafeFileBaseName(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':' || c == '"' || c == '*' || c == '?' ||
        c == '<' || c == '>' || c == '|')
      return false;
  }
  return true;
}

bool appendCommandArgument(std::string& commandLine, std::string_view argument) {
  if (argument.empty()) return false;
  std::string candidate = commandLine + " " + quoteArgument(argument);
  std::vector<std::string> before = splitCommandLine(commandLine);
  std::vector<std::string> after = splitCommandLine(candidate);
  if (after.size() != before.size() + 1 || after.back() != argument) return false;
  commandLine = std::move(candidate);
  return true;
}
