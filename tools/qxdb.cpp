// qxdb.cpp: prints the DICOM database of a directory as the console sees it
// (a developer's check of an index, and a fresh process for measuring opens).
//
// usage: qxdb DIRECTORY [-r|DD|-idx] [--tree]
// First line: "entries=N parsed=N skipped=N memory=0|1 module=0|1 ms=T";
// then, with --tree, one line per patient, study, series and image, indented
// by level; then "problem: ..." when there is one.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "toolkit/dicom_module.h"
#include "toolkit/dicomdb.h"

int main(int argc, char** argv) {
  const char* directory = nullptr;
  const char* option = nullptr;
  bool tree = false;
  for (int a = 1; a < argc; ++a) {
    if (strcmp(argv[a], "--tree") == 0) tree = true;
    else if (directory == nullptr) directory = argv[a];
    else option = argv[a];
  }
  if (directory == nullptr) {
    fprintf(stderr, "usage: qxdb DIRECTORY [-r|DD|-idx] [--tree]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  DicomDB db(directory, option);
  int entries = db.GetEntries();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  printf("entries=%d parsed=%d skipped=%d memory=%d module=%d ms=%.3f\n", entries, db.parsedFileCount(),
         db.skippedPathCount(), db.indexInMemory() ? 1 : 0, dicomModuleLoaded() ? 1 : 0, ms);
  if (tree) {
    db_patient_list_tag patients{};
    db_study_list_tag studies{};
    db_series_list_tag series{};
    db_image_list_tag images{};
    db.FindPatients(&patients);
    for (int p = 0; p < patients.count; ++p) {
      const db_patient_tag& pe = patients.entries[p];
      printf("%s|%s|%s|%s\n", pe.patient_name, pe.patient_id, pe.patient_sex, pe.patient_birth_date);
      db.FindStudies(&pe, &studies);
      for (int s = 0; s < studies.count; ++s) {
        const db_study_tag& st = studies.entries[s];
        printf("  %s|%s|%s|%s\n", st.study_key, st.study_description, st.study_date, st.study_id);
        db.FindSeries(&st, &series);
        for (int r = 0; r < series.count; ++r) {
          const db_series_tag& se = series.entries[r];
          printf("    %s|%s|%d|%s\n", se.series_key, se.series_description, se.series_number, se.modality);
          db.FindImages(&se, &images);
          for (int i = 0; i < images.count; ++i) {
            const db_image_tag& im = images.entries[i];
            printf("      %s|%d|%s\n", im.instance_key, im.instance_number, im.file_path);
          }
        }
      }
    }
    freePatientList(&patients);
    freeStudyList(&studies);
    freeSeriesList(&series);
    freeImageList(&images);
  }
  if (*db.problem()) printf("problem: %s\n", db.problem());
  return 0;
}
