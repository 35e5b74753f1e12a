// series_index_stamps.h: which state of each location's index the series
// index was read from.
//
// idxgen writes, after the series index, one stamp per location (the index
// file and its change counter, see index_stamp_t) into the gateway's work
// directory, headed by the identity of the series index it belongs to. The
// query form compares them with the locations' index files: a location
// whose index is still in that state (and whose watcher or background look
// writes every change into it) has nothing the series index lacks, learnt
// without opening its index. Stamps of another series index are ignored.
#pragma once
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "toolkit/dicomdb.h"

struct location_stamp_t {
  std::string directory;  // as configured
  index_stamp_t stamp;
};

// After the series index was written: false when the stamps could not be.
bool writeSeriesIndexStamps(const std::vector<location_stamp_t>& stamps);
// The stamps by configured directory, when they belong to the series index
// of seriesIndex (its stat); else none.
std::map<std::string, index_stamp_t> readSeriesIndexStamps(const struct stat& seriesIndex);
