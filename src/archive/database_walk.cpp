// database_walk.cpp: patients, their studies, their series.
#include "archive/database_walk.h"

#include <vector>

namespace {

// The lists of one walk, released when the walk ends. Each level's list is
// refilled for every entry of the level above, so the entries of the upper
// levels are copied before descending.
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
  std::vector<db_patient_tag> patients(lists.patients.entries, lists.patients.entries + lists.patients.count);
  int visited = 0;
  for (const db_patient_tag& patient : patients) {
    if (filter.patient && !filter.patient(patient)) continue;
    db.FindStudies(&patient, &lists.studies);
    std::vector<db_study_tag> studies(lists.studies.entries, lists.studies.entries + lists.studies.count);
    for (const db_study_tag& study : studies) {
      if (filter.study && !filter.study(study)) continue;
      db.FindSeries(&study, &lists.series);
      std::vector<db_series_tag> series(lists.series.entries, lists.series.entries + lists.series.count);
      for (const db_series_tag& entry : series) {
        ++visited;
        if (!visit(series_visit_t{patient, study, entry})) return visited;
      }
    }
  }
  return visited;
}
