// view.cpp: "View" of a selected series: every image as a PNG picture from
// the image cache, converted by dcm2pnm when its picture is not there yet.
#include <string>

#include "actions/actions.h"
#include "actions/series_walk.h"
#include "host/files.h"
#include "host/process.h"
#include "pages/page.h"
#include "pages/trace.h"

namespace {

constexpr const char* kCacheDirectory = "c:\\xampp\\htdocs\\Quorin\\ImageCache";

// Creates the cache directory and any missing level above it, once per
// request: a fresh installation has no cache yet, and dcm2pnm does not make
// directories.
void ensureCacheDirectory() {
  static bool done = false;
  if (done) return;
  done = true;
  if (gwIsDirectory(kCacheDirectory)) return;
  std::string path = kCacheDirectory;
  for (size_t pos = path.find('\\', 3); ; pos = path.find('\\', pos + 1)) {
    std::string level = pos == std::string::npos ? path : path.substr(0, pos);
    if (!gwIsDirectory(level.c_str())) gwMkdir(level.c_str());
    if (pos == std::string::npos) break;
  }
}

}  // namespace

bool showImagePreview(FILE* page, const db_image_tag& image) {
  const std::string key = image.instance_key;
  if (!isSafeFileBaseName(key)) {
    pagef(page, "Image %s has no usable SOP Instance UID for the image cache<br>\n", image.file_path);
    return false;
  }
  std::string cachePath = std::string(kCacheDirectory) + "\\" + key + ".png";
  if (cachePath.size() > MAX_BUILT_TEXT) {
    pagef(page, "Image cache path for %s is too long<br>\n", key.c_str());
    return false;
  }
  if (!gwExists(cachePath.c_str())) {
    ensureCacheDirectory();
    std::string commandLine = "dcm2pnm +Wn +on";
    if (!appendCommandArgument(commandLine, image.file_path) ||
        !appendCommandArgument(commandLine, cachePath)) {
      pagef(page, "Image file %s can't be passed to dcm2pnm<br>\n", image.file_path);
    } else if (commandLine.size() > MAX_BUILT_TEXT) {
      pagef(page, "Command line for %s is too long<br>\n", image.file_path);
    } else if (StartProcess(commandLine.c_str(), 0, 0) == 0) {
      pagef(page, "can't invoke %s\n", commandLine.c_str());
    }
  }
  pagef(page, "<img src=ImageCache/%s.png>\n", key.c_str());
  return true;
}

bool viewIndexedSeries(FILE* page, const index_record_t& record) {
  writeRecordLine(page, record);
  database_location_t location = findLocationByNumber(record.location_number);
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());
  SeriesOperation op{true, "<p>Series load completed</p>\n",
                     [page](db_image_tag& image) { showImagePreview(page, image); }};
  walkIndexedSeries(page, record, location, op);
  return true;
}

bool viewDirectorySeries(FILE* page, const std::string& directory, const std::string& key) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", directory.c_str());
  SeriesOperation op{true, nullptr, [page](db_image_tag& image) { showImagePreview(page, image); }};
  searchDirectorySeries(page, directory, key, op);
  return true;
}
