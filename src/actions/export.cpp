// export.cpp: "Export" of a selected series: every image's DICOM file copied
// into the directory of "export_path" as "<SOP Instance UID>.dcm"; a file
// already there is kept and not copied again.
#include <cctype>
#include <string>
#include <unordered_set>

#include "actions/actions.h"
#include "actions/series_walk.h"
#include "host/files.h"
#include "host/paths.h"
#include "pages/page.h"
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

}  // namespace

bool exportIndexedSeries(FILE* page, const index_record_t& record) {
  if (traceOn(TRACE_DEBUG)) writeRecordLine(page, record);
  database_location_t location = findLocationByNumber(record.location_number);
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());
  std::string exportPath = readExportPath(page);
  if (exportPath.empty()) return false;
  // One level, like _mkdir; a directory that cannot be made shows up as
  // failed copies.
  gwMkdir(exportPath.c_str());
  ExportDirectory existing(exportPath);
  SeriesOperation op{true, kCompletion, kFailure, [page, &exportPath, &existing](db_image_tag& image) {
                       std::string target = targetPath(page, exportPath, image);
                       if (target.empty()) return false;
                       if (existing.holds(std::string(image.instance_key) + ".dcm")) return true;
                       return copyImage(page, image, exportPath, target, existing);
                     }};
  walkIndexedSeries(page, record, location, op);
  return true;
}

bool exportDirectorySeries(FILE* page, const std::string& directory, const std::string& key) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", directory.c_str());
  std::string exportPath = readExportPath(page);
  if (exportPath.empty()) return false;
  gwMkdir(exportPath.c_str());
  ExportDirectory existing(exportPath);
  SeriesOperation op{false, kCompletion, kFailure, [page, &exportPath, &existing](db_image_tag& image) {
                       // A medium's directory may name an image differently
                       // from its file; the file's own UID names the copy.
                       DicomImage file;
                       file.open(image.file_path);
                       file.getAt(0x0008, 0x0018, image.instance_key, sizeof image.instance_key);
                       file.close();
                       std::string target = targetPath(page, exportPath, image);
                       if (target.empty()) return false;
                       if (traceOn(TRACE_DEBUG)) pagef(page, "Check %s to %s<br>\n", image.file_path, target.c_str());
                       if (existing.holds(std::string(image.instance_key) + ".dcm")) return true;
                       return copyImage(page, image, exportPath, target, existing);
                     }};
  searchDirectorySeries(page, directory, key, op);
  return true;
}
