// locations.h: the values the archive views read from one section of
// "DatabaseLocations.conf" (the database locations).
#pragma once
#include <cstring>

#include "archive/index_record.h"
#include "toolkit/config.h"

// Device and Directory of the reader's current section. Both start empty for
// every section so a location is described by its own items only; a later
// item overrides an earlier one; values longer than their buffer are cut at
// a character boundary (Device: 31 bytes, Directory: 255 bytes).
struct location_values_t {
  char device[32];
  char directory[256];
  bool deviceCut;
  bool directoryCut;
};

// Walks the items of the reader's current section (the item cursor ends past
// the last item).
inline void readLocationValues(KeyValueHandling& reader, location_values_t* values) {
  values->device[0] = 0;
  values->directory[0] = 0;
  values->deviceCut = values->directoryCut = false;
  for (; reader.itemValid(); reader.nextItem()) {
    if (strcmp(reader.itemName(), "Device") == 0)
      values->deviceCut = !copyTextBounded(values->device, reader.itemValue());
    else if (strcmp(reader.itemName(), "Directory") == 0)
      values->directoryCut = !copyTextBounded(values->directory, reader.itemValue());
  }
}
