// export.cpp: "Export" of a selected series: every image's DICOM file copied
// into the directory of "export_path" as "<SOP Instance UID>.dcm"; a file
// already there is kept and not copied again.
#include <cctype>
#include <string>
#include <unordered_set>

#include "actions/actions.h"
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

// The names already in the export directory, listed once per operation:
// asking the file system name by name costs a directory scan per missing
// name (names are matched without regard to case, as on Windows), which
// made a large series export quadratic. Names copied by this operation are
// added as they are made.
class ExportDirectory {
 public:
  explicit ExportDirectory(const std::string& path) {
    FileList list;
    list.load(path.c_str());
    for (int i = 0; i < list.size(); ++i) {
      std::string entry = list.getFile(i);
      size_t slash = entry.find_last_of("\\/");
      names_.insert(folded(slash == std::string::npos ? entry : entry.substr(slash + 1)));
    }
  }
  bool holds(const std::string& name) const { return names_.count(folded(name)) != 0; }
  void add(const std::string& name) { names_.insert(folded(name)); }

 private:
  static std::string folded(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }
  std::unordered_set<std::string> names_;
};

// The export path, or "" after writing why there is none. A request names
// only directories inside the gateway's drives and outside the web server's
// document root (copies there could be downloaded).
std::string readExportPath(FILE* page) {
  std::string path = formValue("export_path");
  if (path.empty()) {
    pagef(page, "Export path empty<br>\n");
    return path;
  }
  ConfinedPath target = confineRequestPath("export_path", path, true);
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

// One export operation into one directory: its names listed once, and the
// images found there already (kept, not copied again) counted.
struct ExportRun {
  std::string path;
  bool made;  // before existing: the directory is listed once it is made
  ExportDirectory existing;
  int alreadyThere = 0;
  explicit ExportRun(const std::string& exportPath)
      : path(exportPath), made(makeExportDirectory(exportPath)), existing(exportPath) {}

  bool exportImage(FILE* page, const db_image_tag& image, bool checkTrace) {
    std::string target = targetPath(page, path, image);
    if (target.empty()) return false;
    if (checkTrace && traceOn(TRACE_DEBUG)) pagef(page, "Check %s to %s<br>\n", image.file_path, target.c_str());
    if (existing.holds(std::string(image.instance_key) + ".dcm")) {
      ++alreadyThere;
      return true;
    }
    return copyImage(page, image, path, target, existing);
  }

  void writeAlreadyThere(FILE* page, ActionTally& tally) const {
    tally.keptImages += alreadyThere;
    if (alreadyThere > 0)
      pagef(page, "<p class=\"message\">%d files were already in %s and were not copied again.</p>\n", alreadyThere,
            path.c_str());
  }
};

}  // namespace

bool exportIndexedSeries(FILE* page, const index_record_t& record, ActionTally& tally) {
  if (traceOn(TRACE_DEBUG)) writeRecordLine(page, record);
  database_location_t location = findLocationByNumber(record.location_number);
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());
  std::string exportPath = readExportPath(page);
  if (exportPath.empty()) {
    tally.fail("No usable export directory for series " + recordText(record.series_key));
    return false;
  }
  ExportRun run(exportPath);
  SeriesOperation op{true, kCompletion, kFailure,
                     [page, &run](db_image_tag& image) { return run.exportImage(page, image, false); }};
  op.tally = &tally;
  walkIndexedSeries(page, record, location, op);
  run.writeAlreadyThere(page, tally);
  return true;
}

bool exportDirectorySeries(FILE* page, const std::string& directory, const std::string& key,
                           ActionTally& tally) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", directory.c_str());
  std::string exportPath = readExportPath(page);
  if (exportPath.empty()) {
    tally.fail("No usable export directory for series " + key);
    return false;
  }
  ExportRun run(exportPath);
  SeriesOperation op{false, kCompletion, kFailure, [page, &run](db_image_tag& image) {
                       // A medium's directory may name an image differently
                       // from its file; the file's own UID names the copy.
                       DicomImage file;
                       file.open(image.file_path);
                       file.getAt(0x0008, 0x0018, image.instance_key, sizeof image.instance_key);
                       file.close();
                       return run.exportImage(page, image, true);
                     }};
  op.tally = &tally;
  searchDirectorySeries(page, directory, key, op);
  run.writeAlreadyThere(page, tally);
  return true;
}
