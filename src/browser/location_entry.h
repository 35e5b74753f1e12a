// location_entry.h: one database location as the browser reads it from a
// section of DatabaseLocations.conf, and the limits of its texts.
#pragma once
#include <string>

#include "toolkit/config.h"

// Limits of the location texts: a form name "db_<section>" must fit 16
// bytes; "Device" and "Directory" fit buffers of 32 and 256 bytes.
constexpr size_t LOCATION_NAME_MAX = 12;
constexpr size_t LOCATION_DEVICE_MAX = 31;
constexpr size_t LOCATION_DIRECTORY_MAX = 255;

struct LocationEntry {
  std::string name;       // the section name
  std::string device;     // display name ("Device"), empty when absent
  std::string directory;  // database directory ("Directory"), empty when absent
  std::string formName() const { return "db_" + name; }
};

// The section's own "Device" and "Directory" items (exact names; a later
// item of a name replaces an earlier one).
inline LocationEntry locationOf(const KeyValueHandling::Section& section) {
  LocationEntry entry;
  entry.name = section.name;
  for (const auto& item : section.items) {
    if (item.name == "Device") entry.device = item.value;
    if (item.name == "Directory") entry.directory = item.value;
  }
  return entry;
}

// The problem of a location that cannot be used as configured, or "" when
// it can: a section name too long for its form name, a directory too long
// for the database. A device name longer than its limit is only displayed
// and is shown in full.
inline const char* locationProblem(const LocationEntry& entry) {
  if (entry.name.size() > LOCATION_NAME_MAX) return "its name is longer than 12 characters";
  if (entry.directory.size() > LOCATION_DIRECTORY_MAX) return "its directory is longer than 255 characters";
  return "";
}
