// dicomdb.cpp: the DICOM database of a directory: its SQLite index (schema,
// writing the hierarchy of the scanned files, opening, rebuilding) and the
// patient, study, series and image lists read from it. The scanner is in
// dicomdb_scan.cpp, bringing an index up to date in dicomdb_refresh.cpp,
// media in dicomdb_medium.cpp; single images and the dictionary in
// dicom_image.cpp, the load timer in load_timer.cpp.
#include "toolkit/dicomdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/paths.h"
#include "toolkit/dicom_index.h"
#include "toolkit/dicomdb_detail.h"
#include "toolkit/dicom_module.h"

namespace dicomdb_detail {

const char kIndexName[] = ".qxportal-index.sqlite";
const char kSchemaVersion[] = "qxportal-dicomdb-5";
// An index of this version (without the attributes kept per series) is
// brought to this one in place when opened, and lends its parsed files to a
// rebuild; older ones (without the attributes kept per image) are built
// again, parsing every file once.
const char kPreviousSchemaVersion[] = "qxportal-dicomdb-4";
const char kWatchName[] = ".qxportal-watch";
const char kSweepName[] = ".qxportal-look";

// The attributes kept for every image (a0..a7 of images), as the attribute
// query reads them from a file: text cut to 127 bytes.
struct KeptAttribute {
  uint16_t group, element;
  int field;
};
const KeptAttribute kKeptAttributes[kIndexedAttributeCount] = {
    {0x0010, 0x0010, QX_PATIENT_NAME},       {0x0010, 0x0020, QX_PATIENT_ID},
    {0x0010, 0x0040, QX_PATIENT_SEX},        {0x0008, 0x0060, QX_MODALITY},
    {0x0008, 0x1030, QX_STUDY_DESCRIPTION},  {0x0008, 0x103E, QX_SERIES_DESCRIPTION},
    {0x0018, 0x0015, QX_BODY_PART_EXAMINED}, {0x0008, 0x0080, QX_INSTITUTION_NAME}};
constexpr int kKeptValueSize = 128;

void bindKeptAttributes(qxsql::Statement& statement, int first, const FileRecord& file) {
  for (int a = 0; a < kIndexedAttributeCount; ++a) {
    if (file.kept.size() == kIndexedAttributeCount) {
      statement.bind(first + a, file.kept[a]);
      continue;
    }
    const std::string& text = file.fields[kKeptAttributes[a].field];
    char value[kKeptValueSize];
    qxCopyUtf8(value, sizeof value, text.data(), text.size());
    statement.bind(first + a, std::string_view(value));
  }
}

const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
    // Every regular file the last scan saw (so that "-r" skips unchanged
    // non-DICOM files too); image is the images row of a DICOM file; dir is
    // the relative directory that holds it ("" for the top).
    "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT NOT NULL, size INTEGER, mtime INTEGER,"
    " kind INTEGER, image INTEGER, dir TEXT NOT NULL DEFAULT '');"
    // Every directory the last look saw, with its modification time in
    // nanoseconds (-1: to be listed at the next open), so that an open
    // lists only the directories that changed since.
    "CREATE TABLE dirs(path TEXT PRIMARY KEY, mtime INTEGER, parent TEXT);"
    // Directories the location's watcher saw change and no page has
    // listed since; seq orders the watcher's records.
    "CREATE TABLE dirty(path TEXT PRIMARY KEY, seq INTEGER);"
    "CREATE TABLE patients(id INTEGER PRIMARY KEY, name TEXT, patient_id TEXT, sex TEXT, birth_date TEXT);"
    "CREATE TABLE studies(id INTEGER PRIMARY KEY, patient INTEGER, uid TEXT, description TEXT, date TEXT,"
    " study_id TEXT);"
    // a0..a7 of series: those of its first image in FindImages order (NULL
    // for a series without images), so that the attribute query reads no
    // image row (dicomdb_series_attributes.cpp).
    "CREATE TABLE series(id INTEGER PRIMARY KEY, study INTEGER, uid TEXT, description TEXT, number INTEGER,"
    " modality TEXT, a0 TEXT, a1 TEXT, a2 TEXT, a3 TEXT, a4 TEXT, a5 TEXT, a6 TEXT, a7 TEXT);"
    // a0..a7: the attributes of kKeptAttributes, read when the file was parsed.
    "CREATE TABLE images(id INTEGER PRIMARY KEY, series INTEGER, uid TEXT, number INTEGER, path TEXT,"
    " a0 TEXT, a1 TEXT, a2 TEXT, a3 TEXT, a4 TEXT, a5 TEXT, a6 TEXT, a7 TEXT);";

// Kept in meta so that opening an index reads two rows, not every image.
const char kStats[] =
    "INSERT INTO meta(key, value) SELECT 'images', count(*) FROM images;"
    "INSERT INTO meta(key, value) SELECT 'longest_path', coalesce(max(length(CAST(path AS BLOB))), 0) FROM images;";

// The indexes a build looks rows up by are made first; the others once the
// rows are in (faster than keeping them up to date row by row).
#define QX_LOOKUP_INDEXES                                        \
  "CREATE INDEX patients_order ON patients(name, patient_id);" \
  "CREATE INDEX studies_order ON studies(patient, date, uid);"  \
  "CREATE INDEX series_by_uid ON series(uid);"
#define QX_LATER_INDEXES                                        \
  "CREATE INDEX series_order ON series(study, number, uid);"   \
  "CREATE INDEX images_order ON images(series, number, uid);"  \
  "CREATE INDEX files_by_dir ON files(dir, path);"             \
  "CREATE INDEX dirs_by_parent ON dirs(parent);"
const char kIndexes[] = QX_LOOKUP_INDEXES QX_LATER_INDEXES;
const char kLookupIndexes[] = QX_LOOKUP_INDEXES;
const char kLaterIndexes[] = QX_LATER_INDEXES;

// When the files the index describes last changed (wall clock, ns): the
// query page compares it with the series index's time.
// Taken from the clock that stamps files, so that it compares with the
// series index file's time.
bool markContentChanged(qxsql::Connection& db, int64_t at) {
  qxsql::Statement put(db, "INSERT OR REPLACE INTO meta(key, value) VALUES('content_changed', ?1)");
  put.bind(1, at > 0 ? at : fileSystemNow());
  return put.run();
}

// IS values ("  12", "+3") as a signed 32-bit number, like atoi but clamped;
// no digits gives 0.
int32_t integerString(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p++ - '0');
    if (value > INT32_MAX) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

bool equalsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool isIndexFile(const char* name) {
  return strncmp(name, kIndexName, sizeof kIndexName - 1) == 0 || strncmp(name, kWatchName, sizeof kWatchName - 1) == 0 ||
         strcmp(name, kSweepName) == 0;
}

const char kAddImage[] =
    "INSERT INTO images(series, uid, number, path, a0, a1, a2, a3, a4, a5, a6, a7)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

IndexSchema readIndexSchema(qxsql::Connection& db, int waitMs) {
  sqlite3_busy_timeout(db.handle(), waitMs);
  IndexSchema schema = IndexSchema::other;
  {
    qxsql::Statement q(db, "SELECT value FROM meta WHERE key = 'schema'");
    if (q.ok() && q.step()) {
      schema = q.text(0) == kSchemaVersion            ? IndexSchema::current
               : q.text(0) == kPreviousSchemaVersion ? IndexSchema::previous
                                                     : IndexSchema::other;
    } else {
      int code = sqlite3_errcode(db.handle()) & 0xff;
      if (code == SQLITE_BUSY || code == SQLITE_LOCKED) schema = IndexSchema::busy;
    }
  }
  sqlite3_busy_timeout(db.handle(), kBusyWaitMs);
  return schema;
}

bool schemaMatches(qxsql::Connection& db, bool orPrevious) {
  qxsql::Statement q(db, "SELECT value FROM meta WHERE key = 'schema'");
  if (!q.ok() || !q.step()) return false;
  return q.text(0) == kSchemaVersion || (orPrevious && q.text(0) == kPreviousSchemaVersion);
}

// Lists: grow the caller's array to hold n entries (never shrinks).
template <class List, class Entry>
Entry* reserveEntries(List* list, int n) {
  if (list->capacity >= n && list->entries != nullptr) return list->entries;
  int capacity = std::max(n, std::max(16, list->capacity * 2));
  void* grown = realloc(list->entries, sizeof(Entry) * static_cast<size_t>(capacity));
  if (grown == nullptr) return nullptr;
  list->entries = static_cast<Entry*>(grown);
  list->capacity = capacity;
  return list->entries;
}

template <size_t N>
void copyField(char (&field)[N], std::string_view text) {
  qxCopyUtf8(field, N, text.data(), text.size());
}

}  // namespace dicomdb_detail

using namespace dicomdb_detail;


void DicomDB::Impl::open(const char* option) {
  std::string opt = option ? option : "";
  if (opt == "-idx") return;  // the caller holds the database without using it
  hostDir = hostPath(directory);
  pathPrefix = directory;
  if (!pathPrefix.empty() && pathPrefix.back() != '\\' && pathPrefix.back() != '/') pathPrefix += '\\';
  if (directory.empty()) return;
  // A location whose directory vanished must not read like an empty one.
  struct stat st;
  if (stat(hostDir.c_str(), &st) != 0) {
    addProblem("Database directory " + directory + " not found");
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    addProblem("Database directory " + directory + " is not a directory");
    return;
  }

  if (opt == "DD") {
    inMemory = true;
    usable = openMedium();
  } else if (opt == "-r") {
    usable = build(true);
  } else {
    std::string indexPath = hostDir + "/" + kIndexName;
    // A writer holding the index (another page upgrading it) is waited
    // for: an index that cannot be read now must not be built again.
    IndexSchema schema = db.open(indexPath, true) ? readIndexSchema(db, kUpgradeWaitMs) : IndexSchema::other;
    // The previous version is brought up to this one in place (at a million
    // series a few seconds, once, against a rebuild that parses every file);
    // when it cannot be written it is read as it is.
    if (schema == IndexSchema::previous) {
      upgradeIndex(indexPath);
      schema = readIndexSchema(db, kUpgradeWaitMs);
    }
    if (schema == IndexSchema::busy) {
      addProblem("the index of " + directory + " is being written by another process; try again in a moment");
      return;
    }
    if (schema == IndexSchema::current || schema == IndexSchema::previous) {
      usable = true;
      bringUpToDate(indexPath);
    } else {
      // Missing, or written by an older version: one full look, re-using
      // what an older index parsed.
      db.close();
      usable = build(true);
      if (usable) {
        Staleness fresh;
        fresh.everything = true;
        fresh.watched = readWatchState(hostDir).running;
        fresh.lastLook = fileSystemNow();
        freshness = describeFreshness(fresh);
      }
    }
  }
  if (usable) countImages();
}

// One line per refused file (the first ten; then how many more), each
// saying why, so that a file that cannot be read is named, never a crash.
void DicomDB::Impl::reportRefused(const std::vector<std::string>& first, size_t total) {
  for (size_t i = 0; i < first.size() && i < 10; ++i) {
    std::string line = first[i];
    size_t colon = line.find(": ");
    std::replace(line.begin(), line.begin() + static_cast<long>(colon), '/', '\\');
    addProblem("File " + pathPrefix + line.substr(0, colon) + " skipped: it cannot be read: " + line.substr(colon + 2));
  }
  if (total > 10) addProblem(std::to_string(total - 10) + " more files skipped the same way");
}

void DicomDB::Impl::reportUnreadable(const std::vector<std::string>& unreadable) {
  if (unreadable.empty()) return;
  std::string first = unreadable.front();
  std::replace(first.begin(), first.end(), '/', '\\');
  std::string text = "Directory " + (first.empty() ? directory : pathPrefix + first) + " could not be read";
  if (unreadable.size() > 1) text += " (and " + std::to_string(unreadable.size() - 1) + " more)";
  addProblem(text);
}

// Brings an existing index up to date with the files: in place when the
// index can be written (one transaction: a reader sees the old or the new
// state, never a half), else on a copy in memory.
void DicomDB::Impl::bringUpToDate(const std::string& indexPath) {
  Staleness seen;
  bool stale = indexIsStale(db, hostDir, &seen);
  freshness = describeFreshness(seen);
  if (!stale) return;
  Refresh refresh;
  qxsql::Connection writer;
  // A journal truncated rather than deleted after each change leaves the
  // top directory's time alone, so the next open does not list it again.
  // The journal keeps a process that dies mid-way from leaving half an
  // update; like the full build, the update does not wait for the disk
  // (the index can always be made again from the files).
  bool done = writer.open(indexPath, false) &&
              writer.exec("PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=OFF") &&
              refreshIndex(writer, hostDir, &refresh, &seen);
  writer.close();
  if (!done) {
    refresh = Refresh{};
    qxsql::Connection memory;
    done = memory.openMemory() && memory.copyFrom(db) && refreshIndex(memory, hostDir, &refresh, &seen);
    if (done) {
      db.swap(memory);
      inMemory = true;
    }
  }
  parsed = refresh.parsed;
  reportUnreadable(refresh.unreadable);
  reportRefused(refresh.refused);
  if (!done) addProblem(refresh.error.empty() ? "the index could not be brought up to date" : refresh.error);
}

// Counts the images, and those whose gateway path would not fit file_path.
void DicomDB::Impl::countImages() {
  int64_t longest = INT64_MAX;
  qxsql::Statement stats(db, "SELECT key, value FROM meta WHERE key IN ('images', 'longest_path')");
  while (stats.step()) {
    if (stats.text(0) == "images") images = stats.int64(1);
    else longest = stats.int64(1);
  }
  int64_t room = static_cast<int64_t>(sizeof(db_image_tag::file_path)) - 1 - static_cast<int64_t>(pathPrefix.size());
  if (longest <= room) return;  // every path fits: no need to look at the images
  qxsql::Statement longer(db, "SELECT count(*) FROM images WHERE length(CAST(path AS BLOB)) > ?1");
  longer.bind(1, room);
  if (longer.step()) overlong = static_cast<int>(longer.int64(0));
  if (overlong > 0)
    addProblem(std::to_string(overlong) + " image(s) left out: path longer than " +
               std::to_string(sizeof(db_image_tag::file_path) - 1) + " characters");
}

DicomDB::DicomDB(const char* directory) : DicomDB(directory, nullptr) {}

DicomDB::DicomDB(const char* directory, const char* option) : impl_(std::make_unique<Impl>()) {
  impl_->directory = directory ? directory : "";
  impl_->open(option);
}

DicomDB::~DicomDB() = default;

int DicomDB::FindPatients(db_patient_list_tag* list) {
  if (list == nullptr) return 0;
  list->count = 0;
  if (!impl_->usable) return 0;
  qxsql::Statement q(impl_->db,
                     "SELECT id, name, patient_id, sex, birth_date FROM patients ORDER BY name, patient_id, id");
  std::vector<db_patient_tag> rows;
  while (q.step()) {
    db_patient_tag e{};
    e.id = q.int64(0);
    copyField(e.patient_name, q.text(1));
    copyField(e.patient_id, q.text(2));
    copyField(e.patient_sex, q.text(3));
    copyField(e.patient_birth_date, q.text(4));
    rows.push_back(e);
  }
  db_patient_tag* entries = reserveEntries<db_patient_list_tag, db_patient_tag>(list, static_cast<int>(rows.size()));
  if (entries == nullptr) return 0;
  std::copy(rows.begin(), rows.end(), entries);
  list->count = static_cast<int32_t>(rows.size());
  return list->count;
}

int DicomDB::FindStudies(const db_patient_tag* patient, db_study_list_tag* list) {
  if (list == nullptr) return 0;
  list->count = 0;
  if (!impl_->usable || patient == nullptr) return 0;
  qxsql::Statement q(impl_->db,
                     "SELECT id, uid, description, date, study_id FROM studies WHERE patient = ?1"
                     " ORDER BY date, uid, id");
  q.bind(1, patient->id);
  std::vector<db_study_tag> rows;
  while (q.step()) {
    db_study_tag e{};
    e.id = q.int64(0);
    copyField(e.study_key, q.text(1));
    copyField(e.study_description, q.text(2));
    copyField(e.study_date, q.text(3));
    copyField(e.study_id, q.text(4));
    rows.push_back(e);
  }
  db_study_tag* entries = reserveEntries<db_study_list_tag, db_study_tag>(list, static_cast<int>(rows.size()));
  if (entries == nullptr) return 0;
  std::copy(rows.begin(), rows.end(), entries);
  list->count = static_cast<int32_t>(rows.size());
  return list->count;
}

int DicomDB::FindSeries(const db_study_tag* study, db_series_list_tag* list) {
  if (list == nullptr) return 0;
  list->count = 0;
  if (!impl_->usable || study == nullptr) return 0;
  qxsql::Statement q(impl_->db,
                     "SELECT id, uid, description, number, modality FROM series WHERE study = ?1"
                     " ORDER BY number, uid, id");
  q.bind(1, study->id);
  std::vector<db_series_tag> rows;
  while (q.step()) {
    db_series_tag e{};
    e.id = q.int64(0);
    copyField(e.series_key, q.text(1));
    copyField(e.series_description, q.text(2));
    e.series_number = static_cast<int32_t>(q.int64(3));
    copyField(e.modality, q.text(4));
    rows.push_back(e);
  }
  db_series_tag* entries = reserveEntries<db_series_list_tag, db_series_tag>(list, static_cast<int>(rows.size()));
  if (entries == nullptr) return 0;
  std::copy(rows.begin(), rows.end(), entries);
  list->count = static_cast<int32_t>(rows.size());
  return list->count;
}

int DicomDB::FindImages(const db_series_tag* series, db_image_list_tag* list) {
  if (list == nullptr) return 0;
  list->count = 0;
  if (!impl_->usable || series == nullptr) return 0;
  qxsql::Statement q(impl_->db,
                     "SELECT id, uid, number, path FROM images WHERE series = ?1 ORDER BY number, uid, path, id");
  q.bind(1, series->id);
  std::vector<db_image_tag> rows;
  std::string path;
  while (q.step()) {
    // A path that does not fit is left out, never cut into another path.
    path = impl_->pathPrefix;
    std::string_view rel = q.text(3);
    path.append(rel.data(), rel.size());
    if (path.size() >= sizeof(db_image_tag::file_path)) continue;
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(impl_->pathPrefix.size()), path.end(), '/', '\\');
    db_image_tag e{};
    e.id = q.int64(0);
    copyField(e.instance_key, q.text(1));
    e.instance_number = static_cast<int32_t>(q.int64(2));
    memcpy(e.file_path, path.c_str(), path.size() + 1);
    rows.push_back(e);
  }
  db_image_tag* entries = reserveEntries<db_image_list_tag, db_image_tag>(list, static_cast<int>(rows.size()));
  if (entries == nullptr) return 0;
  std::copy(rows.begin(), rows.end(), entries);
  list->count = static_cast<int32_t>(rows.size());
  return list->count;
}

namespace {

// The columns of one patient, study and series row, from column first on:
// id, name, patient_id, sex, birth_date / id, uid, description, date,
// study_id / id, uid, description, number, modality.
void readPatient(qxsql::Statement& q, int first, db_patient_tag* e) {
  *e = db_patient_tag{};
  e->id = q.int64(first);
  copyField(e->patient_name, q.text(first + 1));
  copyField(e->patient_id, q.text(first + 2));
  copyField(e->patient_sex, q.text(first + 3));
  copyField(e->patient_birth_date, q.text(first + 4));
}

void readStudy(qxsql::Statement& q, int first, db_study_tag* e) {
  *e = db_study_tag{};
  e->id = q.int64(first);
  copyField(e->study_key, q.text(first + 1));
  copyField(e->study_description, q.text(first + 2));
  copyField(e->study_date, q.text(first + 3));
  copyField(e->study_id, q.text(first + 4));
}

void readSeries(qxsql::Statement& q, int first, db_series_tag* e) {
  *e = db_series_tag{};
  e->id = q.int64(first);
  copyField(e->series_key, q.text(first + 1));
  copyField(e->series_description, q.text(first + 2));
  e->series_number = static_cast<int32_t>(q.int64(first + 3));
  copyField(e->modality, q.text(first + 4));
}

const char kLevelColumns[] =
    "p.id, p.name, p.patient_id, p.sex, p.birth_date, st.id, st.uid, st.description, st.date, st.study_id,"
    " se.id, se.uid, se.description, se.number, se.modality";
const char kLevelOrder[] = " ORDER BY p.name, p.patient_id, p.id, st.date, st.uid, st.id, se.number, se.uid, se.id";

}  // namespace

int indexedAttributeSlot(uint16_t group, uint16_t element) {
  for (int a = 0; a < kIndexedAttributeCount; ++a)
    if (kKeptAttributes[a].group == group && kKeptAttributes[a].element == element) return a;
  return -1;
}

namespace {

// Series with their study and patient from one query over the joined
// levels, in the lists' order: memory stays that of one row.
int visitSeriesRows(qxsql::Connection& db, const char* seriesKey,
                    const std::function<bool(const db_patient_tag&, const db_study_tag&, const db_series_tag&)>& visit) {
  // All series: the levels are read in the order of their indexes (CROSS
  // JOIN keeps SQLite to patients, then studies, then series), so the rows
  // come sorted and nothing is sorted as a whole (at 1,000,000 series a
  // sort of every row costs a third more time). One series: found by its
  // key first.
  std::string sql = std::string("SELECT ") + kLevelColumns +
                    (seriesKey ? " FROM patients p JOIN studies st ON st.patient = p.id JOIN series se ON se.study = st.id"
                                 " WHERE se.uid = ?1"
                               : " FROM patients p CROSS JOIN studies st ON st.patient = p.id CROSS JOIN series se"
                                 " ON se.study = st.id") +
                    kLevelOrder;
  qxsql::Statement q(db, sql.c_str());
  if (seriesKey) q.bind(1, std::string_view(seriesKey));
  int visited = 0;
  db_patient_tag patient;
  db_study_tag study;
  db_series_tag series;
  while (q.step()) {
    readPatient(q, 0, &patient);
    readStudy(q, 5, &study);
    readSeries(q, 10, &series);
    ++visited;
    if (!visit(patient, study, series)) break;
  }
  return visited;
}

}  // namespace

int DicomDB::ForEachSeriesWithKey(
    const char* seriesKey,
    const std::function<bool(const db_patient_tag&, const db_study_tag&, const db_series_tag&)>& visit) {
  if (!impl_->usable || seriesKey == nullptr) return 0;
  return visitSeriesRows(impl_->db, seriesKey, visit);
}

int DicomDB::ForEachSeries(
    const std::function<bool(const db_patient_tag&, const db_study_tag&, const db_series_tag&)>& visit) {
  if (!impl_->usable) return 0;
  return visitSeriesRows(impl_->db, nullptr, visit);
}

int DicomDB::ForEachSeries(
    const std::function<bool(const db_patient_tag&, const db_study_tag&, const db_series_tag&)>& visit,
    index_stamp_t* stamp) {
  *stamp = index_stamp_t{};
  if (!impl_->usable) return 0;
  const bool transaction = !impl_->inMemory && impl_->db.exec("BEGIN");
  if (transaction) *stamp = dicomdb_detail::takeIndexStamp(impl_->db, impl_->hostDir);
  int visited = visitSeriesRows(impl_->db, nullptr, visit);
  if (transaction) impl_->db.exec("COMMIT");
  return visited;
}

namespace {

using AcceptAttributes = std::function<bool(const char* const*)>;

// The SQL function qx_accept(a0, ..., a7): the caller's test of a series'
// kept attributes, so that SQLite reads the levels above a series only
// when it is taken.
void acceptFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  const auto* accept = static_cast<const AcceptAttributes*>(sqlite3_user_data(context));
  const char* values[kIndexedAttributeCount];
  for (int a = 0; a < kIndexedAttributeCount && a < argc; ++a) {
    const unsigned char* text = sqlite3_value_text(argv[a]);
    values[a] = text ? reinterpret_cast<const char*>(text) : "";
  }
  sqlite3_result_int(context, (*accept)(values) ? 1 : 0);
}

// Registers qx_accept for as long as it lives.
class AcceptRegistration {
 public:
  AcceptRegistration(qxsql::Connection& db, const AcceptAttributes& accept) : db_(db) {
    ok_ = sqlite3_create_function_v2(db_.handle(), "qx_accept", kIndexedAttributeCount, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                     const_cast<AcceptAttributes*>(&accept), acceptFunction, nullptr, nullptr,
                                     nullptr) == SQLITE_OK;
  }
  ~AcceptRegistration() {
    sqlite3_create_function_v2(db_.handle(), "qx_accept", kIndexedAttributeCount, SQLITE_UTF8, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  qxsql::Connection& db_;
  bool ok_ = false;
};

const char kKeptOnSeries[] = ", se.a0, se.a1, se.a2, se.a3, se.a4, se.a5, se.a6, se.a7";
const char kAcceptSeries[] = "qx_accept(se.a0, se.a1, se.a2, se.a3, se.a4, se.a5, se.a6, se.a7)";

// Steps through the rows of a query of kLevelColumns and the 8 attributes,
// visiting those accept takes (every row when accept is null).
int visitAttributeRows(qxsql::Statement& q, const AcceptAttributes* accept,
                       const std::function<bool(const db_series_attributes&)>& visit) {
  int visited = 0;
  db_patient_tag patient;
  db_study_tag study;
  db_series_tag series;
  std::string texts[kIndexedAttributeCount];
  const char* values[kIndexedAttributeCount];
  while (q.step()) {
    for (int a = 0; a < kIndexedAttributeCount; ++a) {
      texts[a] = q.text(15 + a);
      values[a] = texts[a].c_str();
    }
    if (accept != nullptr && !(*accept)(values)) continue;
    readPatient(q, 0, &patient);
    readStudy(q, 5, &study);
    readSeries(q, 10, &series);
    ++visited;
    if (!visit(db_series_attributes{patient, study, series, values})) break;
  }
  return visited;
}

// Every series in list order: the hierarchy read in the order of its
// indexes (CROSS JOIN, as visitSeriesRows), so nothing is sorted as a
// whole. The attributes are those of the first image as FindImages orders
// them: kept on the series row (a series without images has none there and
// is left out); an index of the previous version that could not be upgraded
// joins every series to its first image instead.
std::string listOrderSql(bool kept, const char* accepted) {
  return std::string("SELECT ") + kLevelColumns + (kept ? kKeptOnSeries : ", i.a0, i.a1, i.a2, i.a3, i.a4, i.a5, i.a6, i.a7") +
         " FROM patients p CROSS JOIN studies st ON st.patient = p.id CROSS JOIN series se ON se.study = st.id" +
         (kept ? std::string(" WHERE se.a0 IS NOT NULL") + (accepted ? std::string(" AND ") + accepted : "")
               : std::string(" JOIN images i ON i.id = (SELECT id FROM images WHERE series = se.id"
                             " ORDER BY number, uid, path, id LIMIT 1)")) +
         kLevelOrder;
}

}  // namespace

int DicomDB::ForEachSeriesAttributes(const std::function<bool(const db_series_attributes&)>& visit) {
  if (!impl_->usable) return 0;
  qxsql::Statement q(impl_->db, listOrderSql(schemaMatches(impl_->db), nullptr).c_str());
  return visitAttributeRows(q, nullptr, visit);
}

int DicomDB::ForEachSeriesAttributes(const std::function<bool(const char* const*)>& accept,
                                     const std::function<bool(const db_series_attributes&)>& visit) {
  if (!impl_->usable) return 0;
  qxsql::Connection& db = impl_->db;
  AcceptRegistration registered(db, accept);
  if (!registered.ok() || !schemaMatches(db)) {
    qxsql::Statement q(db, listOrderSql(false, nullptr).c_str());
    return visitAttributeRows(q, &accept, visit);
  }
  // The series taken, from the series rows alone in the order they are
  // stored (at a million series a fifth of the walk in list order); their
  // row numbers are kept up to a bound (2 MB).
  constexpr size_t kFewSeries = 250000;
  std::vector<int64_t> taken;
  int64_t total = 0, count = 0;
  {
    std::string sql = std::string("SELECT se.id, ") + kAcceptSeries + " FROM series se WHERE se.a0 IS NOT NULL";
    qxsql::Statement q(db, sql.c_str());
    while (q.step()) {
      ++total;
      if (q.int64(1) == 0) continue;
      if (++count <= static_cast<int64_t>(kFewSeries)) taken.push_back(q.int64(0));
    }
  }
  if (count == 0) return 0;
  // Few: only those read with their levels, by row number, and sorted
  // (SQLite sorts within bounded memory); many: the walk in list order,
  // which sorts nothing (sorting every series costs twice the walk). Both
  // test again, in case a refresh changed a series meanwhile.
  const bool few = count <= static_cast<int64_t>(kFewSeries) && count * 2 <= total;
  std::string ids;
  if (few) {
    ids.reserve(taken.size() * 8 + 2);
    ids += '[';
    for (size_t i = 0; i < taken.size(); ++i) {
      if (i > 0) ids += ',';
      ids += std::to_string(taken[i]);
    }
    ids += ']';
  }
  std::vector<int64_t>().swap(taken);
  std::string sql = few ? std::string("SELECT ") + kLevelColumns + kKeptOnSeries +
                              " FROM series se CROSS JOIN studies st ON st.id = se.study CROSS JOIN patients p"
                              " ON p.id = st.patient WHERE se.id IN (SELECT value FROM json_each(?1)) AND se.a0 IS NOT NULL"
                              " AND " + kAcceptSeries + kLevelOrder
                        : listOrderSql(true, kAcceptSeries);
  qxsql::Statement q(db, sql.c_str());
  if (few) q.bind(1, std::string_view(ids));
  return visitAttributeRows(q, nullptr, visit);
}

int64_t DicomDB::CountImages(const db_series_tag* series) {
  if (!impl_->usable || series == nullptr) return 0;
  qxsql::Statement q(impl_->db, "SELECT count(*) FROM images WHERE series = ?1");
  q.bind(1, series->id);
  return q.step() ? q.int64(0) : 0;
}

int DicomDB::FindPatientsPage(int offset, int count, db_patient_list_tag* list, int64_t* total) {
  if (total) *total = 0;
  if (list == nullptr) return 0;
  list->count = 0;
  if (!impl_->usable) return 0;
  if (total) {
    qxsql::Statement n(impl_->db, "SELECT count(*) FROM patients");
    if (n.step()) *total = n.int64(0);
  }
  qxsql::Statement q(impl_->db,
                     "SELECT id, name, patient_id, sex, birth_date FROM patients ORDER BY name, patient_id, id"
                     " LIMIT ?1 OFFSET ?2");
  q.bind(1, static_cast<int64_t>(std::max(count, 0)));
  q.bind(2, static_cast<int64_t>(std::max(offset, 0)));
  std::vector<db_patient_tag> rows;
  while (q.step()) {
    db_patient_tag e;
    readPatient(q, 0, &e);
    rows.push_back(e);
  }
  db_patient_tag* entries = reserveEntries<db_patient_list_tag, db_patient_tag>(list, static_cast<int>(rows.size()));
  if (entries == nullptr) return 0;
  std::copy(rows.begin(), rows.end(), entries);
  list->count = static_cast<int32_t>(rows.size());
  return list->count;
}

int DicomDB::GetEntries() {
  int64_t n = impl_->images - impl_->overlong;
  return static_cast<int>(std::clamp<int64_t>(n, 0, INT_MAX));
}

int DicomDB::parsedFileCount() const { return impl_->parsed; }
const char* DicomDB::problem() const { return impl_->problem.c_str(); }
int DicomDB::skippedPathCount() const { return impl_->overlong; }
bool DicomDB::indexInMemory() const { return impl_->inMemory; }
const char* DicomDB::freshness() const { return impl_->freshness.c_str(); }

template <class List>
static void freeList(List* list) {
  if (list == nullptr) return;
  free(list->entries);
  list->entries = nullptr;
  list->count = 0;
  list->capacity = 0;
}

void freePatientList(db_patient_list_tag* list) { freeList(list); }
void freeStudyList(db_study_list_tag* list) { freeList(list); }
void freeSeriesList(db_series_list_tag* list) { freeList(list); }
void freeImageList(db_image_list_tag* list) { freeList(list); }

// ---- single images ----

std::string databaseIndexHostPath(const char* directory) {
  return hostPath(directory ? directory : "") + "/" + dicomdb_detail::kIndexName;
}
