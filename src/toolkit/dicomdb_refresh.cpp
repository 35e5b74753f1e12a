// dicomdb_refresh.cpp: bringing a directory's database index up to date with
// the files, at a cost that follows what changed, not what is stored.
//
// Where to look comes from the location's watcher when one runs (it records
// every directory in which something was created, removed, renamed or
// written, in the index's table dirty); else from a stat of the recorded
// directories against their recorded times, bounded in time and resumed by
// the next look where it stopped. In a changed directory only new files and
// files whose size or time changed are parsed, and files no longer listed
// are dropped. Without a watcher a file rewritten in place under the same
// name leaves its directory's time alone and is seen by "-r" only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

int64_t generationOf(qxsql::Connection& db);

// The recorded subdirectories of a directory.
std::set<std::string> knownChildren(qxsql::Connection& db, const std::string& rel) {
  std::set<std::string> children;
  qxsql::Statement q(db, "SELECT path FROM dirs WHERE parent = ?1");
  q.bind(1, rel);
  while (q.step()) children.insert(std::string(q.text(0)));
  return children;
}

// The recorded time of a directory; false when it is not recorded.
bool recordedTime(qxsql::Connection& db, const std::string& rel, int64_t* mtime) {
  qxsql::Statement q(db, "SELECT mtime FROM dirs WHERE path = ?1");
  q.bind(1, rel);
  if (!q.step()) return false;
  *mtime = q.int64(0);
  return true;
}

bool anyDirectoryRecorded(qxsql::Connection& db) {
  qxsql::Statement q(db, "SELECT 1 FROM dirs LIMIT 1");
  return q.step();
}

// The file's identity and SQLite's file change counter (bytes 24-27 of the
// header, big-endian), which every committed write moves; read without
// SQLite, since a page that only compares it must stay cheap.
bool readIndexState(const std::string& indexPath, index_stamp_t* state) {
  int fd = open(indexPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  unsigned char counter[4];
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, counter, sizeof counter, 24) == 4;
  close(fd);
  if (!ok) return false;
  state->device = st.st_dev;
  state->inode = st.st_ino;
  state->changeCounter = static_cast<uint32_t>(counter[0]) << 24 | static_cast<uint32_t>(counter[1]) << 16 |
                         static_cast<uint32_t>(counter[2]) << 8 | counter[3];
  return true;
}

// Whether a descriptor of this process has the file open. The caller has
// none of its own on it, so it is the connection's: an index that a rebuild
// renamed into place after the connection opened the old one is not, and
// must not lend its state to rows read from the old.
bool openInThisProcess(uint64_t device, uint64_t inode) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return false;
  bool found = false;
  while (dirent* entry = readdir(fds)) {
    struct stat st;
    if (entry->d_name[0] != '.' && fstatat(dirfd(fds), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode) &&
        st.st_dev == device && st.st_ino == inode) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

std::string metaText(qxsql::Connection& db, const char* key) {
  qxsql::Statement q(db, "SELECT value FROM meta WHERE key = ?1");
  q.bind(1, std::string_view(key));
  return q.step() ? std::string(q.text(0)) : std::string();
}

// One directory against its record. Below the top, a directory that became
// a link is gone (links to directories are not followed).
void compareDirectory(const std::string& hostDir, const std::string& rel, int64_t recorded, Changes* changes) {
  struct stat st;
  std::string path = joinHost(hostDir, rel);
  int rc = rel.empty() ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (rc != 0 || !S_ISDIR(st.st_mode)) changes->removed.push_back(rel);
  else if (nanoseconds(st.st_mtim) != recorded) changes->changed.push_back(rel);
}

// The look of a page when no watcher runs: one stat per recorded directory
// in path order from where the last look stopped, round to it again, until
// the time bound; what was not reached waits for the next look.
void boundedCheck(qxsql::Connection& db, const std::string& hostDir, Staleness* look) {
  const int64_t deadline = steadyNow() + freshnessCheckBoundMs() * 1000000LL;
  const std::string start = metaText(db, "check_cursor");
  look->startedAt = start;
  const char* passes[] = {"SELECT path, mtime FROM dirs WHERE path > ?1 ORDER BY path",
                          "SELECT path, mtime FROM dirs WHERE path <= ?1 ORDER BY path"};
  look->complete = true;
  for (const char* sql : passes) {
    qxsql::Statement q(db, sql);
    q.bind(1, start);
    while (q.step()) {
      if (look->checked > 0 && steadyNow() > deadline) {
        look->complete = false;
        break;
      }
      std::string rel(q.text(0));
      compareDirectory(hostDir, rel, q.int64(1), &look->changes);
      ++look->checked;
      look->resumeAfter = std::move(rel);
    }
    if (!look->complete) break;
  }
  if (look->complete) {
    look->total = look->checked;
    look->resumeAfter.clear();
  } else {
    qxsql::Statement count(db, "SELECT count(*) FROM dirs");
    look->total = count.step() ? count.int64(0) : look->checked;
  }
}

// The look of a page when the watcher runs, or a background look: the
// directories recorded as changed.
void watchedLook(qxsql::Connection& db, const std::string& hostDir, Staleness* look) {
  qxsql::Statement q(db, "SELECT path, seq FROM dirty ORDER BY path");
  while (q.step()) look->dirty.push_back({std::string(q.text(0)), q.int64(1)});
  for (const DirtyDir& dir : look->dirty) {
    struct stat st;
    std::string path = joinHost(hostDir, dir.rel);
    int rc = dir.rel.empty() ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) look->changes.removed.push_back(dir.rel);
    else look->changes.changed.push_back(dir.rel);
  }
}

// A location looked at in the background: the next look starts when the
// last one is old enough and none runs. No page waits for it: a location is
// looked at this way because a look does not fit in a page's bound. False
// when the page must look itself: no background look is known, or one is
// due and this process may not start it (a tool, a request from another
// site's page).
bool backgroundLook(const std::string& hostDir, Staleness* look) {
  SweepState sweep = readSweepState(hostDir);
  if (!sweep.known) return false;
  int64_t age = fileSystemNow() - sweep.lastStart;
  if (!sweep.running && (sweep.lastStart == 0 || age >= backgroundLookIntervalMs() * 1000000LL)) {
    if (startBackgroundLook(hostDir) == 0) return false;
    sweep.running = true;
  }
  look->swept = true;
  look->sweepRunning = sweep.running;
  look->lastLook = sweep.lastStart;
  return true;
}

Staleness lookForChanges(qxsql::Connection& db, const std::string& hostDir) {
  Staleness look;
  look.generation = generationOf(db);
  look.everything = !anyDirectoryRecorded(db);
  WatchState watch = readWatchState(hostDir);
  look.watched = watch.running;
  look.lastLook = watch.lastLook;
  look.boundMs = freshnessCheckBoundMs();
  if (look.everything) return look;
  if (look.watched || backgroundLook(hostDir, &look)) {
    watchedLook(db, hostDir, &look);
    return look;
  }
  boundedCheck(db, hostDir, &look);
  // Too large to look at within the bound: from now on the location is
  // looked at in the background (a page that cannot start that look goes on
  // with the bounded check).
  if (!look.complete) startBackgroundLook(hostDir);
  return look;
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

// Drops the watcher's records this refresh acted on (a record made again
// meanwhile has a higher number and stays), and keeps where a bounded
// check stopped.
bool settleLook(qxsql::Connection& db, const Staleness& look) {
  if (look.takesRecords()) {
    qxsql::Statement drop(db, "DELETE FROM dirty WHERE path = ?1 AND seq <= ?2");
    for (const DirtyDir& dir : look.dirty) {
      drop.bind(1, dir.rel);
      drop.bind(2, dir.seq);
      if (!drop.run()) return false;
      drop.reset();
    }
    return true;
  }
  qxsql::Statement put(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('check_cursor', ?1)");
  put.bind(1, look.resumeAfter);
  return put.run();
}

void planDirectory(qxsql::Connection& db, const std::string& hostDir, const std::string& rel, int64_t listedAt,
                   Plan* plan, Refresh* out) {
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

  std::set<std::string> known = knownChildren(db, rel);
  std::set<std::string> listed(listing.subdirs.begin(), listing.subdirs.end());
  for (const std::string& sub : listing.subdirs) {
    if (known.count(sub)) continue;
    WalkResult found;
    int depth = static_cast<int>(std::count(sub.begin(), sub.end(), '/')) + 1;
    walk(hostDir, sub, depth, listedAt, &found);
    for (FileRecord& file : found.files) plan->added.push_back(std::move(file));
    for (DirRecord& dir : found.dirs) plan->dirs.push_back(std::move(dir));
    for (std::string& dir : found.unreadable) out->unreadable.push_back(std::move(dir));
  }
  for (const std::string& child : known)
    if (!listed.count(child)) plan->goneDirs.push_back(child);
  plan->dirs.push_back({rel, recordedMtime(listing, listedAt)});
}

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

// Adds files rows with their images; remembers the series they joined.
bool addFiles(qxsql::Connection& db, const std::vector<FileRecord>& files, std::set<int64_t>* series,
              int64_t* longest, int64_t* added) {
  HierarchyWriter hierarchy(db);
  qxsql::Statement addFile(db, kInsertFileRowSql);
  if (!hierarchy.ok() || !addFile.ok()) return false;
  for (const FileRecord& file : files) {
    int64_t image = 0;
    if (file.kind == KIND_IMAGE) {
      if ((image = hierarchy.addImage(file)) == 0) return false;
      series->insert(hierarchy.lastSeries());
      *longest = std::max<int64_t>(*longest, static_cast<int64_t>(file.rel.size()));
      ++*added;
    }
    if (!insertFileRow(addFile, file, image)) return false;
  }
  return true;
}

bool recordDirectories(qxsql::Connection& db, const std::vector<DirRecord>& dirs) {
  qxsql::Statement put(db, kInsertDirectoryRowSql);
  for (const DirRecord& dir : dirs) {
    if (!insertDirectoryRow(put, dir)) return false;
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
  std::set<int64_t> series, joined;  // series that lost images, that gained some
  int64_t longest = 0, added = 0, dropped = 0;
  std::vector<int64_t> gone = plan.goneFiles;
  for (const std::string& dir : plan.goneDirs) {
    std::vector<int64_t> below = filesBelow(db, dir);
    gone.insert(gone.end(), below.begin(), below.end());
  }
  bool filesChanged = !gone.empty() || !plan.added.empty();
  if (!dropFiles(db, gone, &series, &dropped) || !dropDirectories(db, plan.goneDirs) ||
      !addFiles(db, plan.added, &joined, &longest, &added) || !pruneEmpty(db, series))
    return false;
  // The first image of a series that gained or lost images may have
  // changed; an index of the previous version (one that could not be
  // upgraded) keeps no attributes per series.
  series.insert(joined.begin(), joined.end());
  if (schemaMatches(db) && !keepSeriesAttributes(db, series)) return false;
  return recordDirectories(db, plan.dirs) && updateStats(db, longest, added - dropped) &&
         (!filesChanged || markContentChanged(db));
}

bool failed(qxsql::Connection& db, Refresh* out, const std::string& why) {
  out->error = why;
  db.exec("ROLLBACK");
  return false;
}

}  // namespace

index_stamp_t takeIndexStamp(qxsql::Connection& db, const std::string& hostDir) {
  index_stamp_t stamp;
  // A recorded change not yet taken in is in no reader's rows: the state
  // stands for them only when none waits.
  if (!anyDirectoryRecorded(db)) return stamp;
  qxsql::Statement waiting(db, "SELECT 1 FROM dirty LIMIT 1");
  if (!waiting.ok() || waiting.step()) return stamp;
  stamp.valid = readIndexState(hostDir + "/" + kIndexName, &stamp) && openInThisProcess(stamp.device, stamp.inode);
  return stamp;
}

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
  if (look.everything) changes.changed.push_back("");  // nothing recorded: look at everything
  if (changes.empty()) return false;
  for (const std::string& gone : changes.removed) {
    int64_t mtime;
    if (recordedTime(db, gone, &mtime)) plan->goneDirs.push_back(gone);
  }
  for (const std::string& dir : changes.changed) {
    bool underGone = std::any_of(changes.removed.begin(), changes.removed.end(),
                                 [&](const std::string& gone) { return dir == gone || isBelow(dir, gone); });
    if (!underGone) planDirectory(db, hostDir, dir, listedAt, plan, out);
  }
  // A directory new to the index may be listed twice (walked from its
  // parent and listed as changed itself): its files count once.
  std::stable_sort(plan->added.begin(), plan->added.end(),
                   [](const FileRecord& a, const FileRecord& b) { return a.rel < b.rel; });
  plan->added.erase(std::unique(plan->added.begin(), plan->added.end(),
                                [](const FileRecord& a, const FileRecord& b) { return a.rel == b.rel; }),
                    plan->added.end());
  std::sort(plan->goneDirs.begin(), plan->goneDirs.end());
  plan->goneDirs.erase(std::unique(plan->goneDirs.begin(), plan->goneDirs.end()), plan->goneDirs.end());
  // Directories listed again with nothing new keep their record as it is:
  // an open that finds no change writes nothing.
  std::set<std::string> seen;
  plan->dirs.erase(std::remove_if(plan->dirs.begin(), plan->dirs.end(),
                                  [&](const DirRecord& dir) {
                                    if (!seen.insert(dir.rel).second) return true;
                                    int64_t mtime;
                                    return recordedTime(db, dir.rel, &mtime) && mtime == dir.mtime;
                                  }),
                   plan->dirs.end());
  return !plan->added.empty() || !plan->goneFiles.empty() || !plan->goneDirs.empty() || !plan->dirs.empty();
}

}  // namespace

bool indexIsStale(qxsql::Connection& db, const std::string& hostDir, Staleness* found) {
  *found = lookForChanges(db, hostDir);
  // A bounded check that stopped early must keep where it stopped.
  return found->everything || !found->changes.empty() || (found->takesRecords() && !found->dirty.empty()) ||
         (!found->takesRecords() && !found->complete);
}

std::string describeFreshness(const Staleness& look) {
  if (look.watched && look.everything) return "looked for new images now";
  if (look.watched) {
    int64_t age = std::max<int64_t>(0, (fileSystemNow() - look.lastLook) / 1000000000LL);
    return "looked for new images " + std::to_string(age) + " s ago";
  }
  std::string bound = look.boundMs >= 1000 && look.boundMs % 1000 == 0 ? std::to_string(look.boundMs / 1000) + " s"
                                                : std::to_string(look.boundMs) + " ms";
  std::string text = "no new-image watcher is running for this location (Restart servers starts it): ";
  if (look.everything) return text + "looked for new images now";
  if (look.swept) {
    std::string how = "in the background, over all its directories, since a look within the bound of " + bound +
                      " cannot reach them all";
    if (look.lastLook == 0) return text + "a first look for new images runs " + how;
    int64_t age = std::max<int64_t>(0, (fileSystemNow() - look.lastLook) / 1000000000LL);
    return text + "looked for new images " + std::to_string(age) + " s ago, " + how +
           (look.sweepRunning ? " (the next look runs now)" : "");
  }
  if (look.complete)
    return text + "looked for new images now, in all " + std::to_string(look.total) +
           " directories (a look is bounded to " + bound + ")";
  return text + "looked for new images in " + std::to_string(look.checked) + " of " + std::to_string(look.total) +
         " directories within the bound of " + bound + "; the next look goes on from there";
}

bool refreshIndex(qxsql::Connection& db, const std::string& hostDir, Refresh* out, const Staleness* seen) {
  // Listing and parsing happen without the write lock (readers and other
  // writers are held up only while the changes are written); when another
  // process wrote meanwhile, everything is looked at again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Staleness look = attempt == 0 && seen != nullptr ? *seen : lookForChanges(db, hostDir);
    Plan plan;
    *out = Refresh{};
    bool write = prepareRefresh(db, hostDir, look, &plan, out);
    // A look that changed nothing and leaves nothing to note writes nothing.
    bool settle = look.takesRecords() ? !look.dirty.empty() : look.resumeAfter != look.startedAt;
    if (!write && !settle) return true;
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
    if ((write && (!applyPlan(db, plan) || !nextGeneration(db, look.generation))) || !settleLook(db, look) ||
        !db.exec("COMMIT"))
      return failed(db, out, "the index could not be brought up to date: " + db.error());
    return true;
  }
  return failed(db, out, "the index could not be brought up to date: other processes kept changing it");
}

}  // namespace dicomdb_detail

// The index's own record of its last change, then what the watcher
// recorded and no page took in yet; without a watcher, a stat of the
// recorded directories within the time bound.
namespace {

// The index is in the state the caller's snapshot was read from, and every
// change that arrives is written into it by the watcher or a background
// look (started here when due): nothing is new. False when the page must
// open the index to learn it.
bool unchangedSinceSeen(const std::string& hostDir, const std::string& indexPath, const index_stamp_t& seen,
                        std::string* freshness) {
  using namespace dicomdb_detail;
  index_stamp_t now;
  if (!seen.valid || !readIndexState(indexPath, &now) || now.device != seen.device || now.inode != seen.inode ||
      now.changeCounter != seen.changeCounter)
    return false;
  Staleness look;
  WatchState watch = readWatchState(hostDir);
  look.watched = watch.running;
  look.lastLook = watch.lastLook;
  look.boundMs = freshnessCheckBoundMs();
  if (!look.watched && !backgroundLook(hostDir, &look)) return false;
  if (freshness) *freshness = describeFreshness(look);
  return true;
}

}  // namespace

bool databaseChangedSince(const char* directory, int64_t since, std::string* freshness, const index_stamp_t* seen) {
  using namespace dicomdb_detail;
  if (freshness) freshness->clear();
  if (directory == nullptr || *directory == '\0') return false;
  std::string hostDir = hostPath(directory);
  std::string indexPath = hostDir + "/" + kIndexName;
  if (seen && unchangedSinceSeen(hostDir, indexPath, *seen, freshness)) return false;
  struct stat st;
  if (stat(indexPath.c_str(), &st) != 0)
    return stat(hostDir.c_str(), &st) == 0 && nanoseconds(st.st_mtim) > since;
  qxsql::Connection db;
  if (!db.open(indexPath, true)) return nanoseconds(st.st_mtim) > since;
  qxsql::Statement changed(db, "SELECT value FROM meta WHERE key = 'content_changed'");
  if (!changed.ok() || !changed.step()) return nanoseconds(st.st_mtim) > since;  // an older index
  bool moved = changed.int64(0) > since;
  changed.reset();  // holds no read while a background look records what it found
  Staleness look = lookForChanges(db, hostDir);
  if (freshness) *freshness = describeFreshness(look);
  if (moved) return true;
  if (look.takesRecords()) return !look.dirty.empty();
  // The index's own rebuild (renamed into place, its empty journal made
  // after it) changes the top directory: not a change of the files.
  struct stat journal;
  int64_t ownWrite = stat((indexPath + "-journal").c_str(), &journal) == 0 ? nanoseconds(journal.st_ctim) : -1;
  if (!look.changes.removed.empty()) return true;
  for (const std::string& rel : look.changes.changed) {
    if (stat(joinHost(hostDir, rel).c_str(), &st) != 0) return true;
    int64_t mtime = nanoseconds(st.st_mtim);
    if (rel.empty() && mtime <= ownWrite) continue;
    // Strictly later: the index's own journal, made when it was built, may
    // share the series index's time stamp.
    if (mtime > since) return true;
  }
  return false;
}
