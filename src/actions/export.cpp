// export.cpp: "Export" of a selected series: every image's DICOM file copied
// into the directory of "export_path" as "<SOP Instance UID>.dcm"; a file
// already there is kept and not copied again.
#include <string>

#include "actions/actions.h"
#include "actions/series_walk.h"
#include "host/files.h"
#include "pages/page.h"
#include "pages/trace.h"

namespace {

constexpr const char* kCompletion = "<p>Series copy completed</p>\n";

// The export path, or "" after writing why there is none.
std::string readExportPath(FILE* page) {
  std::string path = formValue("export_path");
  if (path.empty()) pagef(page, "Export path empty<br>\n");
  return path;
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

void copyImage(FILE* page, const db_image_tag& image, const std::string& target) {
  pagef(page, "Copy %s to %s<br>\n", image.file_path, target.c_str());
  if (!copyFile(page, image.file_path, target.c_str())) pagef(page, "can't copy %s\n", image.file_path);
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
  SeriesOperation op{true, kCompletion, [page, &exportPath](db_image_tag& image) {
                       std::string target = targetPath(page, exportPath, image);
                       if (target.empty() || gwExists(target.c_str())) return;
                       copyImage(page, image, target);
                     }};
  walkIndexedSeries(page, record, location, op);
  return true;
}

bool exportDirectorySeries(FILE* page, const std::string& directory, const std::string& key) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", directory.c_str());
  std::string exportPath = readExportPath(page);
  if (exportPath.empty()) return false;
  gwMkdir(exportPath.c_str());
  SeriesOperation op{false, kCompletion, [page, &exportPath](db_image_tag& image) {
                       // A medium's directory may name an image differently
                       // from its file; the file's own UID names the copy.
                       DicomImage file;
                       file.open(image.file_path);
                       file.getAt(0x0008, 0x0018, image.instance_key, sizeof image.instance_key);
                       file.close();
                       std::string target = targetPath(page, exportPath, image);
                       if (target.empty()) return;
                       if (traceOn(TRACE_DEBUG)) pagef(page, "Check %s to %s<br>\n", image.file_path, target.c_str());
                       if (gwExists(target.c_str())) return;
                       copyImage(page, image, target);
                     }};
  searchDirectorySeries(page, directory, key, op);
  return true;
}
