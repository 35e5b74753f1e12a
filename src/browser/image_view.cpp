// image_view.cpp: the images of one series of one database location, as PNG
// pictures made on demand into the browser's own image cache.
#include <cstring>
#include <string>

#include "browser/location_entry.h"
#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "pages/gateway.h"
#include "pages/page.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"

namespace {

// The browser's image cache below the web server's document root; the page
// refers to its pictures relative to the program ("ImageCache/<key>.png").
constexpr const char* IMAGE_CACHE_DIR = "c:\\xampp\\htdocs\\QX\\ImageCache";

// The cache path and the converter command line each fit 511 characters.
constexpr size_t COMMAND_MAX = 511;

// An instance key names a file in the cache and is part of a command line:
// it must be a plain file name (DICOM UIDs are digits and dots). Anything
// else could name a file outside the cache or split the command line.
bool usableAsFileName(const char* key) {
  if (*key == '\0' || *key == '.') return false;
  for (const char* c = key; *c; ++c) {
    bool plain = (*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
                 *c == '.' || *c == '-' || *c == '_';
    if (!plain) return false;
  }
  return true;
}

// Creates the cache directory (and its parent) when missing; false when it
// still does not exist afterwards.
bool ensureImageCache() {
  if (gwIsDirectory(IMAGE_CACHE_DIR)) return true;
  gwMkdir("c:\\xampp\\htdocs\\QX");
  gwMkdir(IMAGE_CACHE_DIR);
  return gwIsDirectory(IMAGE_CACHE_DIR);
}

// Writes one picture line per image of the series, converting the images
// whose PNG is not in the cache yet; flushes after every picture.
void writeSeriesPictures(FILE* page, DicomDB& db, const db_series_tag& series, db_image_list_tag& images) {
  if (!ensureImageCache()) pagef(page, "Can't create the image cache %s<BR>\n", IMAGE_CACHE_DIR);
  db.FindImages(&series, &images);
  for (int i = 0; i < images.count; ++i) {
    const db_image_tag& image = images.entries[i];
    if (!usableAsFileName(image.instance_key)) {
      pagef(page, "Image %s skipped: its key is not usable as a file name<BR>\n", image.instance_key);
      continue;
    }
    std::string cachePath = std::string(IMAGE_CACHE_DIR) + "\\" + image.instance_key + ".png";
    if (!gwExists(cachePath.c_str())) {
      std::string command = "dcm2pnm +Wn +on " + quoteArgument(image.file_path) + " " + cachePath;
      if (cachePath.size() > COMMAND_MAX || command.size() > COMMAND_MAX) {
        pagef(page, "Image %s skipped: its command line is longer than 511 characters<BR>\n", image.instance_key);
        continue;
      }
      if (StartProcess(command.c_str(), 0, 0) == 0) {
        pagef(page, "can't invoke %s\n", command.c_str());
        continue;
      }
    }
    pagef(page, "<img src=ImageCache/%s.png>\n", image.instance_key);
    fflush(page);
  }
  pagef(page, "<p>Image Load completed</p>\n");
  fflush(page);
}

}  // namespace

bool showSeriesImages(FILE* /*tpl*/, FILE* page, const char* locationName, const char* seriesKey) {
  std::string path = confPath("DatabaseLocations.conf");
  KeyValueHandling locations(path.c_str());
  const KeyValueHandling::Section* chosen = nullptr;
  for (const auto& section : locations.sections()) {
    if ("db_" + section.name == locationName) {
      chosen = &section;
      break;
    }
  }
  // A name that matches no section opens no database: showing some other
  // location's images under this name would mislead.
  if (chosen == nullptr) {
    pagef(page, "Unknown database location %s<BR>\n", locationName);
    return true;
  }
  LocationEntry location = locationOf(*chosen);
  if (const char* problem = locationProblem(location); *problem) {
    pagef(page, "Location %s skipped: %s<BR>\n", location.name.c_str(), problem);
    return true;
  }
  pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());

  DicomDB db(location.directory.c_str());
  db_patient_list_tag patients{};
  db_study_list_tag studies{};
  db_series_list_tag series{};
  db_image_list_tag images{};
  bool found = false;
  db.FindPatients(&patients);
  for (int p = 0; p < patients.count && !found; ++p) {
    db.FindStudies(&patients.entries[p], &studies);
    for (int s = 0; s < studies.count && !found; ++s) {
      db.FindSeries(&studies.entries[s], &series);
      for (int r = 0; r < series.count && !found; ++r) {
        const db_series_tag& entry = series.entries[r];
        if (traceOn(TRACE_DEBUG)) pagef(page, "Comparing %s with %s<br>\n", entry.series_key, seriesKey);
        if (strcmp(entry.series_key, seriesKey) != 0) continue;
        if (traceOn(TRACE_DEBUG)) pagef(page, "Fit %s<br>\n", entry.series_key);
        writeSeriesPictures(page, db, entry, images);
        found = true;
      }
    }
  }
  freePatientList(&patients);
  freeStudyList(&studies);
  freeSeriesList(&series);
  freeImageList(&images);
  return true;
}
