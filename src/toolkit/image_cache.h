// image_cache.h: PNG pictures of DICOM images in a cache directory below the
// web server's document root, made by dcm2pnm the first time an image is
// viewed and served from the cache afterwards.
//
// A picture is made under a temporary name created exclusively in the cache
// directory and renamed into place only when the converter succeeded and
// left a PNG: a viewer in a parallel request never sees half a picture, and
// a link planted in the cache is replaced, never written through.
#pragma once
#include <string>

struct cached_picture_t {
  bool ready = false;      // the picture "<key>.png" is in the cache
  bool converted = false;  // the converter ran for it in this call
  bool unstartable = false;  // the converter could not be started
  std::string commandLine;   // the converter's command line as typed, when it was to run
  std::string problem;       // why there is no picture, when not ready
};

// The picture of the image file imagePath (a gateway path) named by key (its
// SOP Instance UID; a plain file name, checked) in cacheDirectory (a gateway
// path, created with its missing levels). Costs a constant number of file
// operations whatever the cache holds.
cached_picture_t ensureCachedPicture(const char* cacheDirectory, const char* imagePath, const char* key);

// True when key can name a file of the cache: DICOM UIDs are digits and
// dots; letters, '-' and '_' are allowed too, nothing that could lead out of
// the directory or split a command line.
bool isPlainPictureKey(const char* key);
