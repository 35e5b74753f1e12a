// export_run.h: one export into one directory (its names listed once), as
// the Export action and a transfer job's worker run it.
#pragma once
#include <cstdio>
#include <string>
#include <unordered_set>

#include "toolkit/dicomdb.h"

// The names already in the export directory, listed once per operation:
// asking the file system name by name costs a directory scan per missing
// name (names are matched without regard to case, as on Windows), which
// made a large series export quadratic. Names copied by this operation are
// added as they are made.
class ExportDirectory {
 public:
  explicit ExportDirectory(const std::string& path);
  bool holds(const std::string& name) const { return names_.count(folded(name)) != 0; }
  void add(const std::string& name) { names_.insert(folded(name)); }

 private:
  static std::string folded(std::string name);
  std::unordered_set<std::string> names_;
};

// One export operation into one directory: made with its missing levels,
// its names listed once, and the images found there already (kept, not
// copied again) counted.
struct ExportRun {
  std::string path;
  bool made;  // before existing: the directory is listed once it is made
  ExportDirectory existing;
  int alreadyThere = 0;
  bool lastWasThere = false;  // the last image was there already
  explicit ExportRun(const std::string& exportPath);
  // Copies the image as "<instance key>.dcm" unless it is there; false,
  // with a line in the page, when it is not copied.
  bool exportImage(FILE* page, const db_image_tag& image, bool checkTrace);
  void writeAlreadyThere(FILE* page) const;
};
