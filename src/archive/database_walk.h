// database_walk.h: the one walk over every series of a database, patient by
// patient, study by study, in the database's order. Index generation, the
// queries and the series actions list or pick series through it.
#pragma once
#include <functional>

#include "toolkit/dicomdb.h"

// One series met by the walk, with the study and patient above it.
struct series_visit_t {
  const db_patient_tag& patient;
  const db_study_tag& study;
  const db_series_tag& series;
};

// Which patients and studies the walk descends into (null: all). A walk for
// one known series skips the studies of every other patient: each level
// below costs the database a query.
struct walk_filter_t {
  std::function<bool(const db_patient_tag&)> patient;
  std::function<bool(const db_study_tag&)> study;
};

// Calls visit for every series of db (below the patients and studies the
// filter lets through); visit returns false to end the walk. The entries
// stay valid during the call only. Returns the number of series visited.
int forEachSeries(DicomDB& db, const std::function<bool(const series_visit_t&)>& visit,
                  const walk_filter_t& filter = {});

// Calls visit for every series of db whose key equals seriesKey (below the
// patients and studies the filter lets through), in the walk's order; only
// those series are read from the database, whatever its size.
int forEachSeriesWithKey(DicomDB& db, const char* seriesKey, const std::function<bool(const series_visit_t&)>& visit,
                         const walk_filter_t& filter = {});
