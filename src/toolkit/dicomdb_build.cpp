// dicomdb_build.cpp: building a directory's index: the files are walked in
// path order and written as they come, a few thousand at a time, into a new
// index file that is renamed into place when complete, so that memory
// follows the batch, not the location, and a reader sees the old index or
// the whole new one. Also the writer of patient, study and series rows that
// bringing an index up to date shares.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/signal_cleanup.h"
#include "toolkit/dicom_index.h"
#include "toolkit/dicom_module.h"
#include "toolkit/dicomdb_detail.h"

namespace dicomdb_detail {

HierarchyWriter::HierarchyWriter(qxsql::Connection& db)
    : findPatient_(db, "SELECT id FROM patients WHERE name = ?1 AND patient_id = ?2"),
      addPatient_(db, "INSERT INTO patients(name, patient_id, sex, birth_date) VALUES(?1, ?2, ?3, ?4)"),
      findStudy_(db, "SELECT id FROM studies WHERE patient = ?1 AND uid = ?2"),
      addStudy_(db, "INSERT INTO studies(patient, uid, description, date, study_id) VALUES(?1, ?2, ?3, ?4, ?5)"),
      findSeries_(db, "SELECT id FROM series WHERE study = ?1 AND uid = ?2"),
      addSeries_(db, "INSERT INTO series(study, uid, description, number, modality) VALUES(?1, ?2, ?3, ?4, ?5)"),
      addImage_(db, kAddImage),
      db_(db) {}

bool HierarchyWriter::ok() const {
  return findPatient_.ok() && addPatient_.ok() && findStudy_.ok() && addStudy_.ok() && findSeries_.ok() &&
         addSeries_.ok() && addImage_.ok();
}

int64_t HierarchyWriter::found(qxsql::Statement& q) {
  int64_t id = q.step() ? q.int64(0) : 0;
  q.reset();
  return id;
}

int64_t HierarchyWriter::inserted(qxsql::Statement& q) {
  bool ran = q.run();
  q.reset();
  return ran ? db_.lastInsertId() : 0;
}

int64_t HierarchyWriter::addImage(const FileRecord& file) {
  const Fields& f = file.fields;
  if (lastPatient_ == 0 || f[QX_PATIENT_NAME] != lastPatientName_ || f[QX_PATIENT_ID] != lastPatientId_) {
    lastStudy_ = lastSeries_ = 0;
    findPatient_.bind(1, f[QX_PATIENT_NAME]);
    findPatient_.bind(2, f[QX_PATIENT_ID]);
    lastPatient_ = found(findPatient_);
    if (lastPatient_ == 0) {
      addPatient_.bind(1, f[QX_PATIENT_NAME]);
      addPatient_.bind(2, f[QX_PATIENT_ID]);
      addPatient_.bind(3, f[QX_PATIENT_SEX]);
      addPatient_.bind(4, f[QX_PATIENT_BIRTH_DATE]);
      if ((lastPatient_ = inserted(addPatient_)) == 0) return 0;
    }
    lastPatientName_ = f[QX_PATIENT_NAME];
    lastPatientId_ = f[QX_PATIENT_ID];
  }
  if (lastStudy_ == 0 || f[QX_STUDY_UID] != lastStudyUid_) {
    lastSeries_ = 0;
    findStudy_.bind(1, lastPatient_);
    findStudy_.bind(2, f[QX_STUDY_UID]);
    lastStudy_ = found(findStudy_);
    if (lastStudy_ == 0) {
      addStudy_.bind(1, lastPatient_);
      addStudy_.bind(2, f[QX_STUDY_UID]);
      addStudy_.bind(3, f[QX_STUDY_DESCRIPTION]);
      addStudy_.bind(4, f[QX_STUDY_DATE]);
      addStudy_.bind(5, f[QX_STUDY_ID]);
      if ((lastStudy_ = inserted(addStudy_)) == 0) return 0;
    }
    lastStudyUid_ = f[QX_STUDY_UID];
  }
  if (lastSeries_ == 0 || f[QX_SERIES_UID] != lastSeriesUid_) {
    findSeries_.bind(1, lastStudy_);
    findSeries_.bind(2, f[QX_SERIES_UID]);
    lastSeries_ = found(findSeries_);
    if (lastSeries_ == 0) {
      addSeries_.bind(1, lastStudy_);
      addSeries_.bind(2, f[QX_SERIES_UID]);
      addSeries_.bind(3, f[QX_SERIES_DESCRIPTION]);
      addSeries_.bind(4, static_cast<int64_t>(integerString(f[QX_SERIES_NUMBER])));
      addSeries_.bind(5, f[QX_MODALITY]);
      if ((lastSeries_ = inserted(addSeries_)) == 0) return 0;
    }
    lastSeriesUid_ = f[QX_SERIES_UID];
  }
  addImage_.bind(1, lastSeries_);
  addImage_.bind(2, f[QX_SOP_UID]);
  addImage_.bind(3, static_cast<int64_t>(integerString(f[QX_INSTANCE_NUMBER])));
  addImage_.bind(4, file.rel);
  bindKeptAttributes(addImage_, 5, file);
  return inserted(addImage_);
}

struct IndexStore::Statements {
  explicit Statements(qxsql::Connection& db)
      : hierarchy(db),
        addFile(db, kInsertFileRowSql),
        addDir(db, kInsertDirectoryRowSql) {}
  bool ok() const { return hierarchy.ok() && addFile.ok() && addDir.ok(); }
  HierarchyWriter hierarchy;
  qxsql::Statement addFile, addDir;
};

IndexStore::IndexStore(qxsql::Connection& db) : db_(db) {}

IndexStore::~IndexStore() {
  bool open = statements_ != nullptr;
  statements_.reset();
  if (open) db_.exec("ROLLBACK");  // nothing to roll back after finish()
}

std::string IndexStore::error() const { return db_.error(); }

bool IndexStore::begin() {
  if (!db_.exec(kSchema) || !db_.exec(kLookupIndexes) || !db_.exec("BEGIN")) return false;
  qxsql::Statement meta(db_, "INSERT INTO meta(key, value) VALUES('schema', ?1)");
  meta.bind(1, std::string_view(kSchemaVersion));
  if (!meta.run()) return false;
  statements_ = std::make_unique<Statements>(db_);
  return statements_->ok();
}

bool IndexStore::addFile(const FileRecord& file) {
  int64_t image = 0;
  if (file.kind == KIND_IMAGE && (image = statements_->hierarchy.addImage(file)) == 0) return false;
  return insertFileRow(statements_->addFile, file, image);
}

bool IndexStore::addDirectory(const DirRecord& dir) { return insertDirectoryRow(statements_->addDir, dir); }

const char* const kInsertFileRowSql =
    "INSERT INTO files(path, size, mtime, kind, image, dir) VALUES(?1, ?2, ?3, ?4, ?5, ?6)";
const char* const kInsertDirectoryRowSql =
    "INSERT OR REPLACE INTO dirs(path, mtime, parent) VALUES(?1, ?2, CASE WHEN ?1 = '' THEN NULL ELSE ?3 END)";

bool insertFileRow(qxsql::Statement& add, const FileRecord& file, int64_t image) {
  add.bind(1, file.rel);
  add.bind(2, file.size);
  add.bind(3, file.mtime);
  add.bind(4, static_cast<int64_t>(file.kind));
  add.bind(5, image);
  add.bind(6, directoryOf(file.rel));
  bool ran = add.run();
  add.reset();
  return ran;
}

bool insertDirectoryRow(qxsql::Statement& add, const DirRecord& dir) {
  add.bind(1, dir.rel);
  add.bind(2, dir.mtime);
  add.bind(3, directoryOf(dir.rel));
  bool ran = add.run();
  add.reset();
  return ran;
}

bool IndexStore::checkpoint() { return db_.exec("COMMIT") && db_.exec("BEGIN"); }

bool IndexStore::finish(int64_t contentChanged) {
  statements_.reset();
  // The series' kept attributes once every image is in (one pass over the
  // series through images_order, cheaper than keeping the first image of
  // each series up to date while the images arrive).
  return db_.exec(kLaterIndexes) && keepSeriesAttributes(db_) && db_.exec(kStats) &&
         markContentChanged(db_, contentChanged) && db_.exec("COMMIT");
}

namespace {

// The files an earlier index of the directory knows: a file whose size and
// time are unchanged takes what that index parsed instead of being parsed
// again. Looked up file by file, so nothing of it is held.
class EarlierIndex {
 public:
  explicit EarlierIndex(const std::string& indexPath) {
    if (indexPath.empty() || !db_.open(indexPath, true) || !schemaMatches(db_, true)) return;
    lookup_ = std::make_unique<qxsql::Statement>(
        db_,
        "SELECT f.size, f.mtime, f.kind, p.name, p.patient_id, p.sex, p.birth_date,"
        " st.uid, st.description, st.date, st.study_id, se.uid, se.description, se.number,"
        " se.modality, i.uid, i.number, i.a0, i.a1, i.a2, i.a3, i.a4, i.a5, i.a6, i.a7"
        " FROM files f LEFT JOIN images i ON i.id = f.image LEFT JOIN series se ON se.id = i.series"
        " LEFT JOIN studies st ON st.id = se.study LEFT JOIN patients p ON p.id = st.patient"
        " WHERE f.dir = ?1 AND f.path = ?2");
    if (!lookup_->ok()) {
      lookup_.reset();
      return;
    }
    qxsql::Statement count(db_, "SELECT count(*) FROM files");
    if (count.step()) files_ = count.int64(0);
    qxsql::Statement changed(db_, "SELECT value FROM meta WHERE key = 'content_changed'");
    if (changed.step()) contentChanged_ = changed.int64(0);
  }
  ~EarlierIndex() { lookup_.reset(); }

  bool usable() const { return lookup_ != nullptr; }
  int64_t files() const { return files_; }
  // When the files it describes last changed; 0 when unknown.
  int64_t contentChanged() const { return contentChanged_; }

  // Fills in what the earlier index parsed of an unchanged file; true when
  // it did.
  bool lend(FileRecord* file) {
    if (!lookup_) return false;
    qxsql::Statement& q = *lookup_;
    q.bind(1, directoryOf(file->rel));
    q.bind(2, file->rel);
    bool same = q.step() && q.int64(0) == file->size && q.int64(1) == file->mtime;
    if (same) {
      file->kind = static_cast<int>(q.int64(2));
      file->parse = false;
      if (file->kind == KIND_IMAGE) {
        static const int kOrder[] = {QX_PATIENT_NAME, QX_PATIENT_ID, QX_PATIENT_SEX, QX_PATIENT_BIRTH_DATE,
                                     QX_STUDY_UID, QX_STUDY_DESCRIPTION, QX_STUDY_DATE, QX_STUDY_ID,
                                     QX_SERIES_UID, QX_SERIES_DESCRIPTION, QX_SERIES_NUMBER, QX_MODALITY,
                                     QX_SOP_UID, QX_INSTANCE_NUMBER};
        for (int c = 0; c < 14; ++c) file->fields[kOrder[c]] = q.text(3 + c);
        // The kept attributes come along: two of them (Body Part
        // Examined, Institution Name) are in no other column.
        file->kept.clear();
        for (int a = 0; a < kIndexedAttributeCount; ++a) file->kept.emplace_back(q.text(17 + a));
      }
    }
    q.reset();
    return same;
  }

 private:
  qxsql::Connection db_;
  std::unique_ptr<qxsql::Statement> lookup_;
  int64_t files_ = 0;
  int64_t contentChanged_ = 0;
};

// Files are parsed and written this many at a time.
constexpr size_t kBatchFiles = 2048;

}  // namespace

}  // namespace dicomdb_detail

using namespace dicomdb_detail;

// Walks the directory in path order and writes each batch of files as soon
// as it is parsed; earlierIndex (when not "") lends what it parsed of
// unchanged files.
bool DicomDB::Impl::buildStreaming(qxsql::Connection& target, const std::string& earlierIndex) {
  EarlierIndex earlier(earlierIndex);
  IndexStore store(target);
  if (!store.begin()) {
    addProblem("the index could not be written: " + store.error());
    return false;
  }
  const qx_dicom_api* api = nullptr;
  std::vector<FileRecord> batch;
  batch.reserve(kBatchFiles);
  std::vector<std::string> unreadable, refused;
  size_t refusedTotal = 0;
  int64_t seen = 0, unchanged = 0;
  bool ok = true;
  auto flush = [&]() -> bool {
    std::vector<FileRecord*> todo;
    for (FileRecord& file : batch)
      if (file.parse) todo.push_back(&file);
    if (!todo.empty()) {
      if (api == nullptr && (api = dicomModule()) == nullptr) {
        addProblem(dicomModuleProblem());
        return false;
      }
      parsed += parseFiles(api, hostDir, todo);
      for (std::string& line : refusedFiles(todo)) {
        if (refused.size() < 10) refused.push_back(std::move(line));
        ++refusedTotal;
      }
    }
    for (const FileRecord& file : batch)
      if (!store.addFile(file)) {
        addProblem("the index could not be written: " + store.error());
        return false;
      }
    batch.clear();
    if (store.checkpoint()) return true;
    addProblem("the index could not be written: " + store.error());
    return false;
  };
  WalkVisitor visit;
  visit.file = [&](FileRecord&& file) {
    if (!ok) return;
    ++seen;
    if (earlier.lend(&file)) ++unchanged;
    batch.push_back(std::move(file));
    if (batch.size() >= kBatchFiles) ok = flush();
  };
  visit.directory = [&](DirRecord&& dir) {
    if (!ok) return;
    // Renaming the new index into place changes the top directory: it is
    // listed again at the next open.
    if (dir.rel.empty()) dir.mtime = -1;
    if (!store.addDirectory(dir)) {
      addProblem("the index could not be written: " + store.error());
      ok = false;
    }
  };
  visit.unreadable = [&](const std::string& rel) { unreadable.push_back(rel); };
  walkInOrder(hostDir, "", 0, fileSystemNow(), visit);
  reportUnreadable(unreadable);
  if (ok) ok = flush();
  reportRefused(refused, refusedTotal);
  // The same files as before: the content did not change with the rebuild.
  contentChanged = earlier.usable() && unchanged == seen && unchanged == earlier.files() ? earlier.contentChanged() : 0;
  if (ok && !store.finish(contentChanged)) {
    addProblem("the index could not be written: " + store.error());
    ok = false;
  }
  return ok;
}

// Scans the directory and writes a new index next to the old one, renamed
// into place when complete; in memory when the directory is not writable.
bool DicomDB::Impl::build(bool rescan) {
  std::string indexPath = hostDir + "/" + kIndexName;
  std::string earlier = rescan ? indexPath : std::string();
  std::string tempPath = indexPath + "." + std::to_string(getpid()) + ".tmp";
  unlink(tempPath.c_str());  // left by an earlier process of the same id that died
  HeldTemporaryFile held(tempPath);
  qxsql::Connection target;
  bool onDisk = target.open(tempPath, false) && target.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
  if (onDisk) {
    // Fails here when the directory is not writable (SQLite creates the
    // file on the first write).
    onDisk = target.exec("CREATE TABLE probe(x); DROP TABLE probe");
    if (!onDisk) {
      target.close();
      unlink(tempPath.c_str());
    }
  }
  if (!onDisk) {
    inMemory = true;
    if (!db.openMemory()) return false;
    return buildStreaming(db, earlier);
  }
  if (!buildStreaming(target, earlier)) {
    target.close();
    unlink(tempPath.c_str());
    return false;
  }
  target.close();
  // A journal left by a writer of the old index that died must not be
  // played back onto the new one.
  std::string journal = indexPath + "-journal";
  unlink(journal.c_str());
  if (rename(tempPath.c_str(), indexPath.c_str()) != 0) {
    unlink(tempPath.c_str());
    addProblem("the index could not be renamed into place");
    return false;
  }
  // The (empty) journal is made now, so that later updates in place, which
  // only truncate it, leave the directory's time alone.
  int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  return db.open(indexPath, true);
}

// A medium scanned within its bounds: the files found, parsed and written
// into memory in one go (the bounds keep them few).
bool DicomDB::Impl::buildFrom(qxsql::Connection& target, WalkResult& found, ScanBounds* bounds) {
  std::vector<FileRecord*> todo;
  for (FileRecord& file : found.files)
    if (file.parse) todo.push_back(&file);
  if (!todo.empty()) {
    const qx_dicom_api* api = dicomModule();
    if (api == nullptr) {
      addProblem(dicomModuleProblem());
      return false;
    }
    parsed = parseFiles(api, hostDir, todo, bounds);
    reportRefused(refusedFiles(todo));
  }
  IndexStore store(target);
  bool ok = store.begin();
  for (size_t i = 0; ok && i < found.files.size(); ++i) ok = store.addFile(found.files[i]);
  for (size_t i = 0; ok && i < found.dirs.size(); ++i) ok = store.addDirectory(found.dirs[i]);
  if (ok && store.finish(contentChanged)) return true;
  addProblem("the index could not be written: " + target.error());
  return false;
}

// The files below the directory in path order. A directory that would not
// open is named, so that its images are not silently missing from the lists.
WalkResult DicomDB::Impl::scan(ScanBounds* bounds) {
  WalkResult found;
  walk(hostDir, "", 0, fileSystemNow(), &found, bounds);
  std::sort(found.files.begin(), found.files.end(),
            [](const FileRecord& a, const FileRecord& b) { return a.rel < b.rel; });
  reportUnreadable(found.unreadable);
  return found;
}
