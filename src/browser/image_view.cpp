// image_view.cpp: the images of one series of one database location, as PNG
// pictures made on demand into the browser's own image cache.
#include <cstring>
#include <string>

#include "actions/actions.h"
#include "archive/database_walk.h"
#include "audit/audit.h"
#include "browser/location_entry.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"

namespace {

// The browser's image cache below the web server's document root; the page
// refers to its pictures relative to the program ("ImageCache/<key>.png").
constexpr const char* IMAGE_CACHE_DIR = "c:\\xampp\\htdocs\\QX\\ImageCache";

// Writes one picture line per image of the series, converting the images
// whose PNG is not in the cache yet; flushes after every picture. An image
// without a picture gets a line naming it instead.
void writeSeriesPictures(FILE* page, DicomDB& db, const db_series_tag& series, db_image_list_tag& images) {
  db.FindImages(&series, &images);
  int failed = 0;
  for (int i = 0; i < images.count; ++i) {
    const db_image_tag& image = images.entries[i];
    if (!showCachedPicture(page, IMAGE_CACHE_DIR, image)) ++failed;
    fflush(page);
  }
  if (failed == 0)
    pagef(page, "<p>Image Load completed</p>\n");
  else
    pagef(page, "<p class=\"failed\">Image load incomplete: %d of %d images have no picture</p>\n", failed,
          images.count);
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
    auditFailure(true, std::string("unknown database location ") + locationName);
    return true;
  }
  LocationEntry location = locationOf(*chosen);
  if (const char* problem = locationProblem(location); *problem) {
    pagef(page, "Location %s skipped: %s<BR>\n", location.name.c_str(), problem);
    return true;
  }
  pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());

  DicomDB db(location.directory.c_str());
  db_image_list_tag images{};
  bool found = false;
  forEachSeriesWithKey(db, seriesKey, [&](const series_visit_t& at) {
    if (traceOn(TRACE_DEBUG)) pagef(page, "Comparing %s with %s<br>\n", at.series.series_key, seriesKey);
    if (strcmp(at.series.series_key, seriesKey) != 0) return true;
    if (traceOn(TRACE_DEBUG)) pagef(page, "Fit %s<br>\n", at.series.series_key);
    writeSeriesPictures(page, db, at.series, images);
    auditSeries(at.patient.patient_id, at.patient.patient_name, at.study.study_key, at.series.series_key, true);
    found = true;
    return false;
  });
  freeImageList(&images);
  if (const char* freshness = db.freshness(); *freshness)
    pagef(page, "<span class=\"freshness\">%s</span><BR>\n", freshness);
  if (!found) {
    pagef(page, "<span class=\"failed\">Series %s not found in database %s</span><br>\n", seriesKey,
          location.directory.c_str());
    auditFailure(true, std::string("series ") + seriesKey + " not found");
  }
  return true;
}
