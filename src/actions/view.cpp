// view.cpp: "View" of a selected series: every image as a PNG picture from
// the image cache, converted by dcm2pnm when its picture is not there yet.
#include <string>

#include "actions/actions.h"
#include "actions/series_walk.h"
#include "html/page.h"
#include "pages/trace.h"
#include "toolkit/image_cache.h"

namespace {

constexpr const char* kCacheDirectory = "c:\\xampp\\htdocs\\Quorin\\ImageCache";
constexpr const char* kFailure = "<p class=\"failed\">Series view incomplete: %d of %d images have no picture</p>\n";

}  // namespace

namespace {

// The picture's text for those who cannot see it: whose image it is and its
// place in the series, never its UID.
std::string pictureAlt(const db_image_tag& image, const std::string& subject) {
  std::string number = "image " + std::to_string(image.instance_number);
  if (subject.empty()) return "Image " + std::to_string(image.instance_number);
  return subject + ", " + number;
}

void writePictureLine(FILE* page, const db_image_tag& image, const std::string& subject) {
  std::string header = programLink({{"kv1", "dcmhdr"}, {"kv2", image.file_path}});
  pagef(page, "<span class=\"pic\"><img src=ImageCache/%s.png alt=\"%s\"><a href=\"%s\">DICOM header</a></span>\n",
        image.instance_key, pictureAlt(image, subject).c_str(), header.c_str());
}

// The series view's picture: the picture line comes in every case, also
// after a converter that could not be started (the browser then shows a
// missing picture where the image belongs).
bool showSeriesPicture(FILE* page, const db_image_tag& image, const std::string& subject) {
  cached_picture_t picture = ensureCachedPicture(kCacheDirectory, image.file_path, image.instance_key);
  if (picture.ready) {
    writePictureLine(page, image, subject);
    return true;
  }
  if (picture.unstartable) {
    pagef(page, "can't invoke %s\n", picture.commandLine.c_str());
    if (isPlainPictureKey(image.instance_key)) writePictureLine(page, image, subject);
  } else {
    pagef(page, "<span class=\"failed\">No picture of %s: %s</span><br>\n", image.file_path,
          picture.problem.c_str());
  }
  return false;
}

// "Patient <name>, series <number>" of an index record.
std::string recordSubject(const index_record_t& record) {
  return "Patient " + recordText(record.patient_name) + ", series " + std::to_string(record.series_number);
}

}  // namespace

bool showCachedPicture(FILE* page, const char* cacheDirectory, const db_image_tag& image) {
  cached_picture_t picture = ensureCachedPicture(cacheDirectory, image.file_path, image.instance_key);
  if (picture.ready) {
    writePictureLine(page, image, "");
    return true;
  }
  if (picture.unstartable)
    pagef(page, "can't invoke %s\n", picture.commandLine.c_str());
  else
    pagef(page, "<span class=\"failed\">No picture of %s: %s</span><br>\n", image.file_path,
          picture.problem.c_str());
  return false;
}

bool showImagePreview(FILE* page, const db_image_tag& image) { return showSeriesPicture(page, image, ""); }

bool viewIndexedSeries(FILE* page, const index_record_t& record, ActionTally& tally) {
  writeRecordLine(page, record);
  database_location_t location = findLocationByNumber(record.location_number);
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", location.device.c_str());
  std::string subject = recordSubject(record);
  SeriesOperation op{true, "<p>Series load completed</p>\n", kFailure,
                     [page, &subject](db_image_tag& image) { return showSeriesPicture(page, image, subject); }};
  op.tally = &tally;
  walkIndexedSeries(page, record, location, op);
  return true;
}

bool viewDirectorySeries(FILE* page, const series_place_t& place, const std::string& key, ActionTally& tally) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "Loading images from %s...<BR>\n", place.directory.c_str());
  SeriesOperation op{true, nullptr, kFailure, [page](db_image_tag& image) { return showImagePreview(page, image); }};
  op.tally = &tally;
  searchDirectorySeries(page, place, key, op);
  return true;
}
