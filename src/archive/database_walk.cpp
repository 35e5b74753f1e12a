// database_walk.cpp: patients, their studies, their series.
#include "archive/database_walk.h"



int forEachSeries(DicomDB& db, const std::function<bool(const series_visit_t&)>& visit,
                  const walk_filter_t& filter) {
  // One query over the joined levels: the walk holds one series at a time,
  // never a level's whole list. The filters see every row of their level.
  int visited = 0;
  db.ForEachSeries([&](const db_patient_tag& patient, const db_study_tag& study, const db_series_tag& series) {
    if (filter.patient && !filter.patient(patient)) return true;
    if (filter.study && !filter.study(study)) return true;
    ++visited;
    return visit(series_visit_t{patient, study, series});
  });
  return visited;
}

int forEachSeriesWithKey(DicomDB& db, const char* seriesKey, const std::function<bool(const series_visit_t&)>& visit,
                         const walk_filter_t& filter) {
  int visited = 0;
  db.ForEachSeriesWithKey(seriesKey, [&](const db_patient_tag& patient, const db_study_tag& study,
                                         const db_series_tag& series) {
    if (filter.patient && !filter.patient(patient)) return true;
    if (filter.study && !filter.study(study)) return true;
    ++visited;
    return visit(series_visit_t{patient, study, series});
  });
  return visited;
}
