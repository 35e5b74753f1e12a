// dicomdb_detail.h: what building a directory's database index and bringing
// it up to date share: the record of one file, directory listings, header
// parsing and the index schema. Internal to the toolkit's database.
#pragma once
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "toolkit/dicom/api.h"
#include "toolkit/dicom_index.h"
#include "toolkit/dicomdb.h"

namespace dicomdb_detail {

extern const char kIndexName[];
extern const char kSchemaVersion[];
extern const char kPreviousSchemaVersion[];
extern const char kSchema[];
extern const char kStats[];
extern const char kIndexes[];
extern const char kLookupIndexes[];  // the part of kIndexes a build looks rows up by
extern const char kLaterIndexes[];   // the rest
extern const char kAddImage[];  // an images row with its kept attributes, ?1..?12

// Fields of one file, indexed by qx_field.
using Fields = std::array<std::string, QX_FIELD_COUNT>;

enum FileKind { KIND_OTHER = 0, KIND_IMAGE = 1 };

struct FileRecord {
  std::string rel;  // relative path, components joined with '/'
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds
  int kind = KIND_OTHER;
  bool parse = true;  // needs parsing (new or changed)
  std::string refused;  // why the pre-scan refused it, when it did (then KIND_OTHER)
  Fields fields;
  // The kept attributes as an earlier index recorded them (empty: take
  // them from fields).
  std::vector<std::string> kept;
};

// Binds the kept attributes of a file as ?first.. ?first+7.
void bindKeptAttributes(qxsql::Statement& statement, int first, const FileRecord& file);

// A directory as the index records it: relative path ("" for the top) and
// modification time in nanoseconds, -1 when it must be listed next time.
struct DirRecord {
  std::string rel;
  int64_t mtime = -1;
};

struct Listing {
  bool readable = false;
  int64_t mtime = -1;
  int64_t newestFile = -1;  // the latest modification time of its files
  std::vector<FileRecord> files;
  std::vector<std::string> subdirs;  // relative paths
};

struct WalkResult {
  std::vector<FileRecord> files;
  std::vector<DirRecord> dirs;
  std::vector<std::string> unreadable;  // directories that would not open
};

// The limits of a scan of a medium without DICOMDIR: files of one file
// system only, no links followed, at most so many files and so much time.
struct ScanBounds {
  dev_t device = 0;
  size_t maxFiles = 100000;
  int seconds = 20;
  int64_t deadline = INT64_MAX;  // CLOCK_MONOTONIC nanoseconds
  size_t files = 0;
  std::string stopped;  // why the scan stopped early, else ""

  // True (with stopped set) once a limit is reached.
  bool exhausted();
  // Counts a file taken; false when that reached the file limit.
  bool countFile();
};

int64_t steadyNow();
// Whether an index has this version's schema (or the one before).
bool schemaMatches(qxsql::Connection& db, bool orPrevious = false);
// The schema of an index, waiting up to waitMs for a writer that holds it
// (busy: still held then).
enum class IndexSchema { current, previous, other, busy };
IndexSchema readIndexSchema(qxsql::Connection& db, int waitMs);
// How long a connection waits for another's lock (ms), and how long an open
// waits for one that may be upgrading the index (at a million series it
// holds it for a few seconds).
constexpr int kBusyWaitMs = 2000;
constexpr int kUpgradeWaitMs = 60000;
// The kept attributes of each series' first image written onto its series
// row (dicomdb_series_attributes.cpp): for every series, or for the given
// ones (a series no longer there is passed over).
bool keepSeriesAttributes(qxsql::Connection& db);
bool keepSeriesAttributes(qxsql::Connection& db, const std::set<int64_t>& series);
// Brings an index of the previous version to this one in place, in one
// write transaction; false when it cannot be written (it is then read as
// it is). True also when another process upgraded it first.
bool upgradeIndex(const std::string& indexPath);
// Records when the files the index describes changed (at, or now when 0).
bool markContentChanged(qxsql::Connection& db, int64_t at = 0);
int32_t integerString(const std::string& text);
bool equalsIgnoringCase(const char* a, const char* b);
// True for the index file itself and its temporary and journal files.
bool isIndexFile(const char* name);
std::string directoryOf(const std::string& rel);
std::string joinHost(const std::string& hostRoot, const std::string& rel);
int64_t nanoseconds(const struct timespec& t);
int64_t fileSystemNow();
int64_t settledMtime(int64_t mtime, int64_t listedAt);
int64_t recordedMtime(const Listing& listing, int64_t listedAt);
Listing listDirectory(const std::string& hostRoot, const std::string& rel, ScanBounds* bounds = nullptr);
void walk(const std::string& hostRoot, const std::string& rel, int depth, int64_t listedAt, WalkResult* out,
          ScanBounds* bounds = nullptr);
// What walkInOrder hands on.
struct WalkVisitor {
  std::function<void(FileRecord&&)> file;
  std::function<void(DirRecord&&)> directory;
  std::function<void(const std::string&)> unreadable;  // a directory that would not open
};
void walkInOrder(const std::string& hostRoot, const std::string& rel, int depth, int64_t listedAt,
                 const WalkVisitor& visit);
// Parses the files with the DICOM module; returns how many were parsed
// (fewer when the bounds' time ran out).
// "<rel>: <why>" for each file of todo that the pre-scan refused.
std::vector<std::string> refusedFiles(const std::vector<FileRecord*>& todo);
int parseFiles(const qx_dicom_api* api, const std::string& hostRoot, std::vector<FileRecord*>& todo,
               ScanBounds* bounds = nullptr);

// One row of the files table (rel, size, mtime, kind, image, directory)
// and one of the dirs table (path, mtime, parent), through a statement
// with those parameters in that order; the statement is reset after.
extern const char* const kInsertFileRowSql;
extern const char* const kInsertDirectoryRowSql;
bool insertFileRow(qxsql::Statement& add, const FileRecord& file, int64_t image);
bool insertDirectoryRow(qxsql::Statement& add, const DirRecord& dir);

// Adds images to a hierarchy, finding or creating their patient, study and
// series rows (dicomdb_build.cpp). The rows of the last image are kept, so
// that the images of one series, which arrive together, look nothing up.
// Valid while no row is dropped.
class HierarchyWriter {
 public:
  explicit HierarchyWriter(qxsql::Connection& db);
  bool ok() const;
  // The new images row, or 0 on failure.
  int64_t addImage(const FileRecord& file);
  // The series row of the image added last.
  int64_t lastSeries() const { return lastSeries_; }

 private:
  int64_t found(qxsql::Statement& q);
  int64_t inserted(qxsql::Statement& q);

  qxsql::Statement findPatient_, addPatient_, findStudy_, addStudy_, findSeries_, addSeries_, addImage_;
  qxsql::Connection& db_;
  std::string lastPatientName_, lastPatientId_, lastStudyUid_, lastSeriesUid_;
  int64_t lastPatient_ = 0, lastStudy_ = 0, lastSeries_ = 0;
};

// Writes a new index: the schema, then files and directories as they come
// (in path order, so that rows are numbered as a sorted scan would), in
// transactions of a few thousand files, then the indexes and counts.
class IndexStore {
 public:
  explicit IndexStore(qxsql::Connection& db);
  ~IndexStore();
  // Creates the schema; false (with error()) when it cannot.
  bool begin();
  bool addFile(const FileRecord& file);
  bool addDirectory(const DirRecord& dir);
  // Commits what was added so far and opens the next transaction.
  bool checkpoint();
  // The remaining indexes, the counts and when the content changed.
  bool finish(int64_t contentChanged);
  std::string error() const;

 private:
  struct Statements;
  qxsql::Connection& db_;
  std::unique_ptr<Statements> statements_;
};

// What bringing an index up to date did.
struct Refresh {
  int parsed = 0;
  std::vector<std::string> unreadable;  // directories that would not open
  std::vector<std::string> refused;     // "<rel>: <why>" of files refused by the pre-scan
  std::string error;                    // why it failed, when it did
};

struct Changes {
  std::vector<std::string> changed;  // to be listed again
  std::vector<std::string> removed;  // gone, with everything below
  bool empty() const { return changed.empty() && removed.empty(); }
};

// A directory the location's watcher recorded as changed, with the number
// it recorded it under (a later record of the same directory has a higher
// one, so that a refresh drops only the records it acted on).
struct DirtyDir {
  std::string rel;
  int64_t seq;
};

// What one look for changes found.
struct Staleness {
  int64_t generation = 0;  // of the index when it was looked at
  bool everything = false;  // no directory recorded yet: list them all
  Changes changes;
  // Watched: the watcher's records taken; swept: no watcher, but the records
  // of a background look over the whole location (one too large for the
  // page's own bounded check); else the bounded check's reach.
  bool watched = false;
  bool swept = false;
  bool sweepRunning = false;       // swept: a background look runs now
  bool takesRecords() const { return watched || swept; }
  std::vector<DirtyDir> dirty;
  int64_t checked = 0, total = 0;  // directories statted, recorded
  bool complete = true;            // the check reached every directory
  std::string resumeAfter;         // where the next check starts ("" from the top)
  std::string startedAt;           // where this check started
  int64_t lastLook = 0;            // the watcher's last look, or the start of the last background look (ns)
  int64_t boundMs = 0;             // the bound of the check
};

// The stamp of the index as the open read transaction sees it (the
// transaction keeps writers out while the caller reads).
index_stamp_t takeIndexStamp(qxsql::Connection& db, const std::string& hostDir);

// The watcher of a location, as its pages see it (location_watch.cpp).
struct WatchState {
  bool running = false;   // the watcher holds the location's lock
  int64_t lastLook = 0;   // when it last confirmed it had seen everything (ns)
};
WatchState readWatchState(const std::string& hostDir);
// The bound of the check a page makes when no watcher runs (ms; from
// QX_FRESHNESS_CHECK_MS, default 1000; 0: one directory a look).
int64_t freshnessCheckBoundMs();
// The file whose lock and time are the watcher's word for a location.
extern const char kWatchName[];

// The background look of a location (location_watch.cpp): "qxwatch --look"
// stats every recorded directory and records the changed ones as the
// watcher does. It holds an exclusive lock on the location's
// ".qxportal-look" file while it runs and, when done, sets the file's time
// to when it started (0 until one has finished).
struct SweepState {
  bool known = false;     // the file exists: the location is looked at in the background
  bool running = false;   // a background look holds the lock
  int64_t lastStart = 0;  // start of the last finished one (ns), 0 when none has finished
};
SweepState readSweepState(const std::string& hostDir);
extern const char kSweepName[];
// How long after the start of the last background look a page starts the
// next one (ms; QX_BACKGROUND_LOOK_MS, default 5000).
int64_t backgroundLookIntervalMs();
// Starts the background look of the location, detached, when the request
// may start programs (see location_watch::allowBackgroundLooks); its
// process id, or 0.
int startBackgroundLook(const std::string& hostDir);

// Looks for changes: the watcher's records when it runs for the location,
// else a stat of the recorded directories, as many as the time bound
// allows, continuing where the last check stopped.
bool indexIsStale(qxsql::Connection& db, const std::string& hostDir, Staleness* found);
// Lists the changed directories, parses new and changed files, drops
// removed ones and records it all in one transaction. The write lock is
// taken only for writing; a process that finds the index changed by another
// meanwhile starts over, so no change is applied twice. seen, when given, is
// the first look (it spares a second stat of every directory). True when
// the index is current afterwards.
bool refreshIndex(qxsql::Connection& db, const std::string& hostDir, Refresh* out, const Staleness* seen = nullptr);
// What a page says about how fresh the location's index is, from a look.
std::string describeFreshness(const Staleness& look);

}  // namespace dicomdb_detail

// The state of one open database, shared by the index store (dicomdb.cpp),
// the medium reader (dicomdb_medium.cpp) and the refresh.
struct DicomDB::Impl {
  std::string directory;  // gateway form, as configured
  std::string hostDir;
  qxsql::Connection db;
  bool usable = false;
  bool inMemory = false;
  int parsed = 0;
  int overlong = 0;
  int64_t images = 0;
  int64_t contentChanged = 0;  // kept by a rebuild that found the same files
  std::string problem;
  std::string freshness;  // how fresh the lists are, for the page
  // The gateway directory plus the separator before the relative path.
  std::string pathPrefix;

  void open(const char* option);
  bool build(bool rescan);
  bool buildFrom(qxsql::Connection& target, dicomdb_detail::WalkResult& found,
                 dicomdb_detail::ScanBounds* bounds = nullptr);
  bool buildStreaming(qxsql::Connection& target, const std::string& earlierIndex);
  void bringUpToDate(const std::string& indexPath);
  bool openMedium();
  dicomdb_detail::WalkResult scan(dicomdb_detail::ScanBounds* bounds = nullptr);
  dicomdb_detail::ScanBounds mediumScanBounds() const;
  std::string realRoot() const;
  void describeSeriesFromFiles(const qx_dicom_api* api);
  void reportRefused(const std::vector<std::string>& refused) { reportRefused(refused, refused.size()); }
  // The first of the refused files (ten are named) and how many in all.
  void reportRefused(const std::vector<std::string>& first, size_t total);
  void reportUnreadable(const std::vector<std::string>& unreadable);
  void countImages();
  void addProblem(const std::string& text) {
    if (!problem.empty()) problem += "; ";
    problem += text;
  }
};

