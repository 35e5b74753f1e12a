// dicomdb_testing.h: helpers for the DICOM database tests: running qxgen,
// pointing the loader at the built module, flattening a database.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "toolkit/dicomdb.h"

extern char** environ;

#include "harness.h"

namespace dicomdb_testing {

// Tests load the module of this build tree.
inline void useBuiltModule() { setenv("QX_DICOM_MODULE", QX_DICOM_MODULE_PATH, 1); }

// Runs the qxgen of this build tree with --out dir and the given arguments.
inline int qxgen(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {QX_BUILD_DIR "/qxgen", "--out", dir});
  return runProgram(args);
}

// The whole database as lines, one per entry, indented by level:
// "name|id|sex|birth", "  key|description|date|study id",
// "    key|description|number|modality", "      key|number|path".
inline std::vector<std::string> flatten(DicomDB& db) {
  std::vector<std::string> lines;
  db_patient_list_tag patients{};
  db_study_list_tag studies{};
  db_series_list_tag series{};
  db_image_list_tag images{};
  db.FindPatients(&patients);
  for (int p = 0; p < patients.count; ++p) {
    const db_patient_tag& pe = patients.entries[p];
    lines.push_back(std::string(pe.patient_name) + "|" + pe.patient_id + "|" + pe.patient_sex + "|" +
                    pe.patient_birth_date);
    db.FindStudies(&pe, &studies);
    for (int s = 0; s < studies.count; ++s) {
      const db_study_tag& st = studies.entries[s];
      lines.push_back(std::string("  ") + st.study_key + "|" + st.study_description + "|" + st.study_date + "|" +
                      st.study_id);
      db.FindSeries(&st, &series);
      for (int r = 0; r < series.count; ++r) {
        const db_series_tag& se = series.entries[r];
        lines.push_back(std::string("    ") + se.series_key + "|" + se.series_description + "|" +
                        std::to_string(se.series_number) + "|" + se.modality);
        db.FindImages(&se, &images);
        for (int i = 0; i < images.count; ++i) {
          const db_image_tag& im = images.entries[i];
          lines.push_back(std::string("      ") + im.instance_key + "|" + std::to_string(im.instance_number) +
                          "|" + im.file_path);
        }
      }
    }
  }
  freePatientList(&patients);
  freeStudyList(&studies);
  freeSeriesList(&series);
  freeImageList(&images);
  return lines;
}

// Every file below dir with its size and modification time, to show that
// nothing was written.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    files[entry.path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                                   std::to_string(st.st_mtim.tv_nsec);
  }
  return files;
}

}  // namespace dicomdb_testing
