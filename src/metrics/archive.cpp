// archive.cpp: the database locations and the series index, each learnt
// from one stat or one directory open, never from a walk of a location.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "archive/locations.h"
#include "host/files.h"
#include "host/paths.h"
#include "metrics/collectors.h"
#include "pages/gateway.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"

namespace {

// Seconds and nanoseconds combine as a fraction: tv_sec 1000 with tv_nsec 500000000 gives 1000.5.
double modificationSeconds(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A directory that can be listed: opened, not read.
bool directoryReadable(const char* gatewayDirectory) {
  // Opening the directory proves it can be listed without reading any entry; the handle is closed
  // at once.
  DIR* dir = opendir(hostPath(gatewayDirectory).c_str());
  if (!dir) return false;
  closedir(dir);
  return true;
}

// The configuration files the metrics read.
const char* const kReadFiles[] = {"Destinations.conf", "Receivers.conf", "DatabaseLocations.conf"};

}  // namespace

void addLocationMetrics(Exposition& out) {
  out.family("qxportal_location_up", Exposition::Type::Gauge,
             "1 when the database location's directory can be opened, 0 when it is missing or unreadable.");
  out.family("qxportal_location_index_last_update_timestamp_seconds", Exposition::Type::Gauge,
             "When the location's database index was last written (brought up to date with the files), in "
             "seconds since the epoch; no series while the location has no index.");
  // One pass over the sections of DatabaseLocations.conf. Each section yields at most one sample
  // per family.
  KeyValueHandling config(confPath("DatabaseLocations.conf").c_str());
  for (; config.sectionValid(); config.nextSection()) {
    location_values_t values;
    readLocationValues(config, &values);
    // The location label is the device name, or the section name when the device is empty. The
    // number label is always the section name.
    std::vector<metric_label_t> labels = {{"location", values.device[0] ? values.device : config.sectionName()},
                                          {"number", config.sectionName()}};
    // Up requires a non-empty directory setting that is a directory and can be opened. An empty
    // setting is down without any file access.
    bool up = values.directory[0] != '\0' && gwIsDirectory(values.directory) && directoryReadable(values.directory);
    out.sample("qxportal_location_up", labels, up ? 1 : 0);
    struct stat st;
    // The index timestamp is sampled only for an up location whose index stat succeeds. Otherwise
    // that location has no timestamp series.
    if (up && stat(databaseIndexHostPath(values.directory).c_str(), &st) == 0)
      out.sample("qxportal_location_index_last_update_timestamp_seconds", labels, modificationSeconds(st));
  }
}

void addSeriesIndexMetrics(Exposition& out) {
  struct stat st;
  // Only a regular file counts as present; a directory of that name does not.
  bool present = gwStat(seriesIndexPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
  out.family("qxportal_series_index_present", Exposition::Type::Gauge,
             "1 when the series index file exists, 0 when it was never built (or is gone).");
  out.sample("qxportal_series_index_present", present ? 1 : 0);
  out.family("qxportal_series_index_last_build_timestamp_seconds", Exposition::Type::Gauge,
             "When the series index file was last written (idxgen), in seconds since the epoch.");
  out.family("qxportal_series_index_records", Exposition::Type::Gauge,
             "Series records in the series index file (its size over the record size).");
  // An absent index reports 0 records and no build time. Its timestamp family then has no samples
  // and is left out of the text.
  if (!present) {
    out.sample("qxportal_series_index_records", 0);
    return;
  }
  out.sample("qxportal_series_index_last_build_timestamp_seconds", modificationSeconds(st));
  // The record count is derived from the file size by indexRecordCount.
  out.sample("qxportal_series_index_records", static_cast<double>(indexRecordCount(static_cast<uint64_t>(st.st_size))));
}

std::string metricsConfigurationProblem() {
  std::string directory = gatewayRoot() + "\\conf";
  if (!gwIsDirectory(directory.c_str()) || !directoryReadable(directory.c_str()))
    return "the configuration directory " + directory + " cannot be read";
  for (const char* name : kReadFiles) {
    std::string path = confPath(name);
    struct stat st;
    if (gwStat(path.c_str(), &st) != 0) {
      // A missing file is skipped; any other stat error is reported with its errno text.
      if (errno == ENOENT) continue;  // not configured
      return "the configuration file " + path + " cannot be read: " + strerror(errno);
    }
    // A path that exists but is not a regular file, such as a directory, is reported as unreadable
    // without being opened.
    FILE* file = S_ISREG(st.st_mode) ? gwFopen(path.c_str(), "r") : nullptr;
    if (!file) return "the configuration file " + path + " cannot be read";
    fclose(file);
  }
  return "";
}
