// database_walk.cpp: patients, their studies, their series.
#include "archive/database_walk.h"


namespace {

// The lists of one walk, released when the walk ends. Each level has a list
// of its own, so an entry of a level stays in place while the level below
// it is read.
struct WalkLists {
  db_patient_list_tag patients{};
  db_study_list_tag studies{};
  db_series_list_tag series{};
  ~WalkLists() {
    freePatientList(&patients);
    freeStudyList(&studies);
    freeSeriesList(&series);
  }
};

}  // namespace

int forEachSeries(DicomDB& db, const std::function<bool(const series_visit_t&)>& visit,
                  const walk_filter_t& filter) {
  WalkLists lists;
  db.FindPatients(&lists.patients);
  int visited = 0;
  for (int p = 0; p < lists.patients.count; ++p) {
    const db_patient_tag& patient = lists.patients.entries[p];
    if (filter.patient && !filter.patient(patient)) continue;
    db.FindStudies(&patient, &lists.studies);
    for (int s = 0; s < lists.studies.count; ++s) {
      const db_study_tag& study = lists.studies.entries[s];
      if (filter.study && !filter.study(study)) continue;
      db.FindSeries(&study, &lists.series);
      for (int r = 0; r < lists.series.count; ++r) {
        ++visited;
        if (!visit(series_visit_t{patient, study, lists.series.entries[r]})) return visited;
      }
    }
  }
  return visited;
}
