// dicomdb_refresh.cpp: bringing a directory's database index up to date with
// the files, at a cost far below a new scan.
//
// The index records every directory with its modification time. Adding,
// removing or renaming an entry changes the time of the directory that holds
// it, so an open stats each known directory and lists only those whose time
// changed; in them only new files and files whose size or time changed are
// parsed, and files no longer listed are dropped. A file rewritten in place
// under the same name leaves its directory's time alone and is seen by "-r"
// only; a file renamed into place (the usual way to replace one atomically)
// changes it and is seen.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/paths.h"
#include "toolkit/dicom_module.h"
#include "toolkit/dicomdb.h"
#include "toolkit/dicomdb_detail.h"

namespace dicomdb_detail {

namespace {

std::vector<KnownDir> knownDirectories(qxsql::Connection& db) {
  std::vector<KnownDir> dirs;
  qxsql::Statement q(db, "SELECT path, mtime FROM dirs ORDER BY path");
  while (q.step()) dirs.push_back({std::string(q.text(0)), q.int64(1)});
  return dirs;
}

// One stat per known directory. Below the top, a directory that became a
// link is gone (links to directories are not followed).
Changes findChanges(const std::vector<KnownDir>& known, const std::string& hostDir) {
  Changes changes;
  for (const KnownDir& dir : known) {
    struct stat st;
    std::string path = joinHost(hostDir, dir.rel);
    int rc = dir.rel.empty() ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) changes.removed.push_back(dir.rel);
    else if (nanoseconds(st.st_mtim) != dir.mtime) changes.changed.push_back(dir.rel);
  }
  return changes;
}

bool isBelow(const std::string& rel, const std::string& dir) {
  return dir.empty() || (rel.size() > dir.size() && rel.compare(0, dir.size(), dir) == 0 && rel[dir.size()] == '/');
}

// What the listing of the changed directories found.
struct Plan {
  std::vector<FileRecord> added;    // new or changed files (parsed)
  std::vector<int64_t> goneFiles;   // files rows to drop
  std::vector<std::string> goneDirs;  // directories dropped with everything below
  std::vector<DirRecord> dirs;      // directories to record
};

void planDirectory(qxsql::Connection& db, const std::string& hostDir, const std::string& rel,
                   const std::set<std::string>& knownDirs, int64_t listedAt, Plan* plan, Refresh* out) {
  Listing listing = listDirectory(hostDir, rel);
  if (!listing.readable) {
    out->unreadable.push_back(rel);
    plan->dirs.push_back({rel, -1});
    return;
  }
  struct Known {
    int64_t id, size, mtime;
  };
  std::unordered_map<std::string, Known> files;
  qxsql::Statement q(db, "SELECT id, path, size, mtime FROM files WHERE dir = ?1");
  q.bind(1, rel);
  while (q.step()) files[std::string(q.text(1))] = Known{q.int64(0), q.int64(2), q.int64(3)};
  for (FileRecord& file : listing.files) {
    auto old = files.find(file.rel);
    if (old != files.end()) {
      bool same = old->second.size == file.size && old->second.mtime == file.mtime;
      if (!same) plan->goneFiles.push_back(old->second.id);
      files.erase(old);
      if (same) continue;
    }
    plan->added.push_back(std::move(file));
  }
  for (const auto& [path, gone] : files) plan->goneFiles.push_back(gone.id);

  std::set<std::string> listed(listing.subdirs.begin(), listing.subdirs.end());
  for (const std::string& sub : listing.subdirs) {
    if (knownDirs.count(sub)) continue;
    WalkResult found;
    int depth = static_cast<int>(std::count(sub.begin(), sub.end(), '/')) + 1;
    walk(hostDir, sub, depth, listedAt, &found);
    for (FileRecord& file : found.files) plan->added.push_back(std::move(file));
    for (DirRecord& dir : found.dirs) plan->dirs.push_back(std::move(dir));
    for (std::string& dir : found.unreadable) out->unreadable.push_back(std::move(dir));
  }
  for (auto it = knownDirs.upper_bound(rel); it != knownDirs.end() && isBelow(*it, rel); ++it)
    if (directoryOf(*it) == rel && !listed.count(*it)) plan->goneDirs.push_back(*it);
  plan->dirs.push_back({rel, recordedMtime(listing, listedAt)});
}

// Adds images to an existing hierarchy, finding or creating their patient,
// study and series rows.
class HierarchyWriter {
 public:
  explicit HierarchyWriter(qxsql::Connection& db)
      : findPatient_(db, "SELECT id FROM patients WHERE name = ?1 AND patient_id = ?2"),
        addPatient_(db, "INSERT INTO patients(name, patient_id, sex, birth_date) VALUES(?1, ?2, ?3, ?4)"),
        findStudy_(db, "SELECT id FROM studies WHERE patient = ?1 AND uid = ?2"),
        addStudy_(db, "INSERT INTO studies(patient, uid, description, date, study_id) VALUES(?1, ?2, ?3, ?4, ?5)"),
        findSeries_(db, "SELECT id FROM series WHERE study = ?1 AND uid = ?2"),
        addSeries_(db, "INSERT INTO series(study, uid, description, number, modality) VALUES(?1, ?2, ?3, ?4, ?5)"),
        addImage_(db, "INSERT INTO images(series, uid, number, path) VALUES(?1, ?2, ?3, ?4)"),
        db_(db) {}

  bool ok() const {
    return findPatient_.ok() && addPatient_.ok() && findStudy_.ok() && addStudy_.ok() && findSeries_.ok() &&
           addSeries_.ok() && addImage_.ok();
  }

  // The new images row, or 0 on failure.
  int64_t addImage(const FileRecord& file) {
    const Fields& f = file.fields;
    findPatient_.bind(1, f[QX_PATIENT_NAME]);
    findPatient_.bind(2, f[QX_PATIENT_ID]);
    int64_t patient = found(findPatient_);
    if (patient == 0) {
      addPatient_.bind(1, f[QX_PATIENT_NAME]);
      addPatient_.bind(2, f[QX_PATIENT_ID]);
      addPatient_.bind(3, f[QX_PATIENT_SEX]);
      addPatient_.bind(4, f[QX_PATIENT_BIRTH_DATE]);
      if ((patient = inserted(addPatient_)) == 0) return 0;
    }
    findStudy_.bind(1, patient);
    findStudy_.bind(2, f[QX_STUDY_UID]);
    int64_t study = found(findStudy_);
    if (study == 0) {
      addStudy_.bind(1, patient);
      addStudy_.bind(2, f[QX_STUDY_UID]);
      addStudy_.bind(3, f[QX_STUDY_DESCRIPTION]);
      addStudy_.bind(4, f[QX_STUDY_DATE]);
      addStudy_.bind(5, f[QX_STUDY_ID]);
      if ((study = inserted(addStudy_)) == 0) return 0;
    }
    findSeries_.bind(1, study);
    findSeries_.bind(2, f[QX_SERIES_UID]);
    int64_t series = found(findSeries_);
    if (series == 0) {
      addSeries_.bind(1, study);
      addSeries_.bind(2, f[QX_SERIES_UID]);
      addSeries_.bind(3, f[QX_SERIES_DESCRIPTION]);
      addSeries_.bind(4, static_cast<int64_t>(integerString(f[QX_SERIES_NUMBER])));
      addSeries_.bind(5, f[QX_MODALITY]);
      if ((series = inserted(addSeries_)) == 0) return 0;
    }
    addImage_.bind(1, series);
    addImage_.bind(2, f[QX_SOP_UID]);
    addImage_.bind(3, static_cast<int64_t>(integerString(f[QX_INSTANCE_NUMBER])));
    addImage_.bind(4, file.rel);
    return inserted(addImage_);
  }

 private:
  static int64_t found(qxsql::Statement& q) {
    int64_t id = q.step() ? q.int64(0) : 0;
    q.reset();
    return id;
  }
  int64_t inserted(qxsql::Statement& q) {
    bool ran = q.run();
    q.reset();
    return ran ? db_.lastInsertId() : 0;
  }

  qxsql::Statement findPatient_, addPatient_, findStudy_, addStudy_, findSeries_, addSeries_, addImage_;
  qxsql::Connection& db_;
};

// Drops files rows with their images; remembers the series they left.
bool dropFiles(qxsql::Connection& db, const std::vector<int64_t>& ids, std::set<int64_t>* series, int64_t* dropped) {
  qxsql::Statement image(db, "SELECT i.id, i.series FROM files f JOIN images i ON i.id = f.image WHERE f.id = ?1");
  qxsql::Statement dropImage(db, "DELETE FROM images WHERE id = ?1");
  qxsql::Statement dropFile(db, "DELETE FROM files WHERE id = ?1");
  for (int64_t id : ids) {
    image.bind(1, id);
    if (image.step()) {
      series->insert(image.int64(1));
      ++*dropped;
      dropImage.bind(1, image.int64(0));
      if (!dropImage.run()) return false;
      dropImage.reset();
    }
    image.reset();
    dropFile.bind(1, id);
    if (!dropFile.run()) return false;
    dropFile.reset();
  }
  return true;
}

// The files rows of a directory and everything below it.
std::vector<int64_t> filesBelow(qxsql::Connection& db, const std::string& dir) {
  std::vector<int64_t> ids;
  // Paths below "a/b" sort between "a/b/" and "a/b0" ('0' follows '/').
  qxsql::Statement q(db, "SELECT id FROM files WHERE dir = ?1 OR (dir >= ?2 AND dir < ?3)");
  q.bind(1, dir);
  q.bind(2, dir + "/");
  q.bind(3, dir + "0");
  while (q.step()) ids.push_back(q.int64(0));
  return ids;
}

bool dropDirectories(qxsql::Connection& db, const std::vector<std::string>& dirs) {
  qxsql::Statement drop(db, "DELETE FROM dirs WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
  for (const std::string& dir : dirs) {
    drop.bind(1, dir);
    drop.bind(2, dir + "/");
    drop.bind(3, dir + "0");
    if (!drop.run()) return false;
    drop.reset();
  }
  return true;
}

// Series, studies and patients left without anything below them go.
bool pruneEmpty(qxsql::Connection& db, const std::set<int64_t>& series) {
  std::set<int64_t> studies, patients;
  qxsql::Statement studyOf(db, "SELECT study FROM series WHERE id = ?1");
  qxsql::Statement dropSeries(db, "DELETE FROM series WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM images WHERE series = ?1)");
  for (int64_t id : series) {
    studyOf.bind(1, id);
    if (studyOf.step()) studies.insert(studyOf.int64(0));
    studyOf.reset();
    dropSeries.bind(1, id);
    if (!dropSeries.run()) return false;
    dropSeries.reset();
  }
  qxsql::Statement patientOf(db, "SELECT patient FROM studies WHERE id = ?1");
  qxsql::Statement dropStudy(db, "DELETE FROM studies WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM series WHERE study = ?1)");
  for (int64_t id : studies) {
    patientOf.bind(1, id);
    if (patientOf.step()) patients.insert(patientOf.int64(0));
    patientOf.reset();
    dropStudy.bind(1, id);
    if (!dropStudy.run()) return false;
    dropStudy.reset();
  }
  qxsql::Statement dropPatient(
      db, "DELETE FROM patients WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM studies WHERE patient = ?1)");
  for (int64_t id : patients) {
    dropPatient.bind(1, id);
    if (!dropPatient.run()) return false;
    dropPatient.reset();
  }
  return true;
}

bool addFiles(qxsql::Connection& db, const std::vector<FileRecord>& files, int64_t* longest, int64_t* added) {
  HierarchyWriter hierarchy(db);
  qxsql::Statement addFile(db, "INSERT INTO files(path, size, mtime, kind, image, dir) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!hierarchy.ok() || !addFile.ok()) return false;
  for (const FileRecord& file : files) {
    int64_t image = 0;
    if (file.kind == KIND_IMAGE) {
      if ((image = hierarchy.addImage(file)) == 0) return false;
      *longest = std::max<int64_t>(*longest, static_cast<int64_t>(file.rel.size()));
      ++*added;
    }
    addFile.bind(1, file.rel);
    addFile.bind(2, file.size);
    addFile.bind(3, file.mtime);
    addFile.bind(4, static_cast<int64_t>(file.kind));
    addFile.bind(5, image);
    addFile.bind(6, directoryOf(file.rel));
    if (!addFile.run()) return false;
    addFile.reset();
  }
  return true;
}

bool recordDirectories(qxsql::Connection& db, const std::vector<DirRecord>& dirs) {
  qxsql::Statement put(db, "INSERT OR REPLACE INTO dirs(path, mtime) VALUES(?1, ?2)");
  for (const DirRecord& dir : dirs) {
    put.bind(1, dir.rel);
    put.bind(2, dir.mtime);
    if (!put.run()) return false;
    put.reset();
  }
  return true;
}

// The image count and the longest path kept in meta. The longest path only
// grows here: it is a bound that spares a look at every path when all fit.
// Counted from the changes rather than over every image: the count walks
// the whole table.
bool updateStats(qxsql::Connection& db, int64_t longestAdded, int64_t imagesAdded) {
  int64_t longest = 0, images = 0;
  {
    qxsql::Statement q(db, "SELECT key, value FROM meta WHERE key IN ('longest_path', 'images')");
    while (q.step()) (q.text(0) == "images" ? images : longest) = q.int64(1);
  }
  qxsql::Statement put(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
  put.bind(1, std::string_view("longest_path"));
  put.bind(2, std::max(longest, longestAdded));
  if (!put.run()) return false;
  put.reset();
  put.bind(1, std::string_view("images"));
  put.bind(2, std::max<int64_t>(0, images + imagesAdded));
  return put.run();
}

bool applyPlan(qxsql::Connection& db, const Plan& plan) {
  std::set<int64_t> series;
  int64_t longest = 0, added = 0, dropped = 0;
  std::vector<int64_t> gone = plan.goneFiles;
  for (const std::string& dir : plan.goneDirs) {
    std::vector<int64_t> below = filesBelow(db, dir);
    gone.insert(gone.end(), below.begin(), below.end());
  }
  bool filesChanged = !gone.empty() || !plan.added.empty();
  return dropFiles(db, gone, &series, &dropped) && dropDirectories(db, plan.goneDirs) &&
         addFiles(db, plan.added, &longest, &added) && pruneEmpty(db, series) && recordDirectories(db, plan.dirs) &&
         updateStats(db, longest, added - dropped) &&
         (!filesChanged || markContentChanged(db));
}

bool failed(qxsql::Connection& db, Refresh* out, const std::string& why) {
  out->error = why;
  db.exec("ROLLBACK");
  return false;
}

}  // namespace

namespace {

// Every committed refresh counts up, so that a process that prepared its
// changes without the write lock can tell whether another one changed the
// index meanwhile.
int64_t generationOf(qxsql::Connection& db) {
  qxsql::Statement q(db, "SELECT value FROM meta WHERE key = 'generation'");
  return q.step() ? q.int64(0) : 0;
}

bool nextGeneration(qxsql::Connection& db, int64_t generation) {
  qxsql::Statement put(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('generation', ?1)");
  put.bind(1, generation + 1);
  return put.run();
}

// Lists the changed directories and parses what is new; false when the
// index needs no write.
bool prepareRefresh(qxsql::Connection& db, const std::string& hostDir, const Staleness& look, Plan* plan,
                    Refresh* out) {
  int64_t listedAt = fileSystemNow();
  Changes changes = look.changes;
  if (look.known.empty()) changes.changed.push_back("");  // nothing recorded: look at everything
  if (changes.empty()) return false;
  std::set<std::string> knownDirs;
  for (const KnownDir& dir : look.known) knownDirs.insert(dir.rel);
  plan->goneDirs = changes.removed;
  for (const std::string& dir : changes.changed) {
    bool underGone = std::any_of(changes.removed.begin(), changes.removed.end(),
                                 [&](const std::string& gone) { return dir == gone || isBelow(dir, gone); });
    if (!underGone) planDirectory(db, hostDir, dir, knownDirs, listedAt, plan, out);
  }
  // Directories listed again with nothing new keep their record as it is:
  // an open that finds no change writes nothing.
  std::map<std::string, int64_t> recorded;
  for (const KnownDir& dir : look.known) recorded[dir.rel] = dir.mtime;
  plan->dirs.erase(std::remove_if(plan->dirs.begin(), plan->dirs.end(),
                                  [&](const DirRecord& dir) {
                                    auto old = recorded.find(dir.rel);
                                    return old != recorded.end() && old->second == dir.mtime;
                                  }),
                   plan->dirs.end());
  return !plan->added.empty() || !plan->goneFiles.empty() || !plan->goneDirs.empty() || !plan->dirs.empty();
}

}  // namespace

bool indexIsStale(qxsql::Connection& db, const std::string& hostDir, Staleness* found) {
  found->generation = generationOf(db);
  found->known = knownDirectories(db);
  found->changes = findChanges(found->known, hostDir);
  return found->known.empty() || !found->changes.empty();
}


bool refreshIndex(qxsql::Connection& db, const std::string& hostDir, Refresh* out, const Staleness* seen) {
  // Listing and parsing happen without the write lock (readers and other
  // writers are held up only while the changes are written); when another
  // process wrote meanwhile, everything is looked at again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Staleness look;
    if (attempt == 0 && seen != nullptr) {
      look = *seen;
    } else {
      look.generation = generationOf(db);
      look.known = knownDirectories(db);
      look.changes = findChanges(look.known, hostDir);
    }
    Plan plan;
    *out = Refresh{};
    if (!prepareRefresh(db, hostDir, look, &plan, out)) return true;
    std::vector<FileRecord*> todo;
    for (FileRecord& file : plan.added) todo.push_back(&file);
    if (!todo.empty()) {
      const qx_dicom_api* api = dicomModule();
      if (api == nullptr) return failed(db, out, dicomModuleProblem());
      out->parsed = parseFiles(api, hostDir, todo);
      out->refused = refusedFiles(todo);
    }
    if (!db.exec("BEGIN IMMEDIATE")) return failed(db, out, "the index could not be locked: " + db.error());
    if (generationOf(db) != look.generation) {
      db.exec("ROLLBACK");
      continue;
    }
    if (!applyPlan(db, plan) || !nextGeneration(db, look.generation) || !db.exec("COMMIT"))
      return failed(db, out, "the index could not be brought up to date: " + db.error());
    return true;
  }
  return failed(db, out, "the index could not be brought up to date: other processes kept changing it");
}

}  // namespace dicomdb_detail

// Stat only: the index's own record of its last change, then every directory
// it records. A directory whose time moved since the index recorded it holds
// changes the index has not seen yet.
bool databaseChangedSince(const char* directory, int64_t since) {
  using namespace dicomdb_detail;
  if (directory == nullptr || *directory == '\0') return false;
  std::string hostDir = hostPath(directory);
  std::string indexPath = hostDir + "/" + kIndexName;
  struct stat st;
  if (stat(indexPath.c_str(), &st) != 0)
    return stat(hostDir.c_str(), &st) == 0 && nanoseconds(st.st_mtim) > since;
  qxsql::Connection db;
  if (!db.open(indexPath, true)) return nanoseconds(st.st_mtim) > since;
  qxsql::Statement changed(db, "SELECT value FROM meta WHERE key = 'content_changed'");
  if (!changed.ok() || !changed.step()) return nanoseconds(st.st_mtim) > since;  // an older index
  if (changed.int64(0) > since) return true;
  // The index's own rebuild (renamed into place, its empty journal made
  // after it) changes the top directory: not a change of the files.
  struct stat journal;
  int64_t ownWrite = stat((indexPath + "-journal").c_str(), &journal) == 0 ? nanoseconds(journal.st_ctim) : -1;
  for (const KnownDir& dir : knownDirectories(db)) {
    std::string path = joinHost(hostDir, dir.rel);
    if (stat(path.c_str(), &st) != 0) return true;
    int64_t mtime = nanoseconds(st.st_mtim);
    if (dir.rel.empty() && mtime <= ownWrite) continue;
    // Strictly later: the index's own journal, made when it was built, may
    // share the series index's time stamp.
    if (mtime != dir.mtime && mtime > since) return true;
  }
  return false;
}
