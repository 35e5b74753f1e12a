// export.cpp: "Export" of a selected series: every image's DICOM file copied
// into the directory of "export_path" as "<SOP Instance UID>.dcm"; a file
// already there is kept and not copied again.
#include <cctype>
#include <string>
#include <unordered_set>

#include "actions/export_targets.h"
#include "actions/actions.h"
#include "actions/export_run.h"
#include "actions/series_walk.h"
#include "cgi/request.h"
#include "host/files.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/trace.h"
#include "toolkit/filelist.h"

namespace {

constexpr const char* kCompletion = "<p>Series copy completed</p>\n";
constexpr const char* kFailure = "<p class=\"failed\">Series copy failed: %d of %d files not copied</p>\n";

// The export path, or "" after writing why there is none. A request names
// only directories inside the gateway's drives and outside the web server's
// document root (copies there could be downloaded).
std::string readExportPath(FILE* page) {
  std::string path = formValue("export_path");
  if (path.empty()) {
    pagef(page, "Export path empty<br>\n");
    return path;
  }
  ConfinedPath target = confineWriteTarget("export_path", path, WriteTarget::Export);
  if (!target.ok) {
    pagef(page, "%s<br>\n", target.message.c_str());
    return std::string();
  }
  return target.gatewayPath;
}

// The target path "<export path>\<instance key>.dcm", or "" after writing
// why it cannot be built.
std::string targetPath(FILE* page, const std::string& exportPath, const db_image_tag& image) {
  if (!isSafeFileBaseName(image.instance_key)) {
    pagef(page, "Image %s has no usable SOP Instance UID for a file name<br>\n", image.file_path);
    return std::string();
  }
  std::string target = exportPath + "\\" + image.instance_key + ".dcm";
  if (target.size() > MAX_BUILT_TEXT) {
    pagef(page, "Target path for %s is too long<br>\n", image.file_path);
    return std::string();
  }
  return target;
}

bool copyImage(FILE* page, const db_image_tag& image, const std::string& exportPath, const std::string& target,
               ExportDirectory& existing) {
  pagef(page, "Copy %s to %s<br>\n", image.file_path, target.c_str());
  std::string name = std::string(image.instance_key) + ".dcm";
  if (!copyFileIntoListedDirectory(page, image.file_path, exportPath, name, target)) {
    pagef(page, "can't copy %s\n", image.file_path);
    return false;
  }
  existing.add(name);
  return true;
}

// Makes the export directory with every missing level below its drive's
// root (the path is confined to its drive); true when it exists afterwards.
// A level that cannot be made shows up as failed copies with their count.
bool makeExportDirectory(const std::string& path) {
  for (size_t cut = path.find_first_of("\\/", 3);; cut = path.find_first_of("\\/", cut + 1)) {
    std::string level = cut == std::string::npos ? path : path.substr(0, cut);
    if (!level.empty() && !gwIsDirectory(level.c_str())) gwMkdir(level.c_str());
    if (cut == std::string::npos) break;
  }
  return gwIsDirectory(path.c_str());
}

}  // namespace

ExportDirectory::ExportDirectory(const std::string& path) {
  FileList list;
  list.load(path.c_str());
  for (int i = 0; i < list.size(); ++i) {
    std::string entry = list.getFile(i);
    size_t slash = entry.find_last_of("\\/");
    names_.insert(folded(slash == std::string::npos ? entry : entry.substr(slash + 1)));
  }
}

std::string ExportDirectory::folded(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

ExportRun::ExportRun(const std::string& exportPath)
    : path(exportPath), made(makeExportDirectory(exportPath)), existing(exportPath) {}

bool ExportRun::exportImage(FILE* page, const db_image_tag& image, bool checkTrace) {
  lastWasThere = false;
  std::string target = targetPath(page, path, image);
  if (target.empty()) return false;
  if (checkTrace && traceOn(TRACE_DEBUG)) pagef(page, "Check %s to %s<br>\n", image.file_path, target.c_str());
  if (existing.holds(std::string(image.instance_key) + ".dcm")) {
    ++alreadyThere;
    lastWasThere = true;
    return true;
  }
  return copyImage(page, image, path, target, existing);
}

void ExportRun::writeAlreadyThere(FILE* page) const {
  if (alreadyThere > 0)
    pagef(page, "<p class=\"message\">%d files were already in %s and were not copied again.</p>\n", alreadyThere,
          path.c_str());
}

bool exportIndexedSeries(FILE* page, const index_record_t& record, ActionTally& tally) {
  if (traceOn(TRACE_DEBUG)) writeRecordLine(page, record);
  database_location_t location = findLocationByNumber(record.location_number);
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());
  std::string exportPath = readExportPath(page);
  if (exportPath.empty()) {
    tally.fail("No usable export directory for series " + recordText(record.series_key));
    return false;
  }
  // Planned for a transfer job: its worker makes the directory and copies
  // (jobs/job_worker.cpp, through ExportRun).
  SeriesOperation plan{true, kCompletion, kFailure, nullptr};
  walkIndexedSeries(page, record, location, plan);
  return true;
}

bool exportDirectorySeries(FILE* page, const series_place_t& place, const std::string& key,
                           ActionTally& tally) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", place.directory.c_str());
  std::string exportPath = readExportPath(page);
  if (exportPath.empty()) {
    tally.fail("No usable export directory for series " + key);
    return false;
  }
  // The file's own UID names the copy (a medium's directory may name an
  // image otherwise): read while the job is planned. A location's index
  // holds the files' own UIDs already.
  SeriesOperation plan{false, kCompletion, kFailure, nullptr};
  plan.uidFromFile = !place.locationIndex;
  searchDirectorySeries(page, place, key, plan);
  return true;
}
