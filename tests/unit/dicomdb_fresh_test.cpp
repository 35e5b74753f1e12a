// dicomdb_fresh_test.cpp: a plain open brings an existing index up to date
// with the files added, removed and replaced since it was written, listing
// only the directories that changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>

#include "dicomdb_testing.h"
#include "harness.h"
#include "toolkit/dicomdb.h"

using namespace dicomdb_testing;
namespace fs = std::filesystem;

namespace {

const char kIndex[] = ".qxportal-index.sqlite";

class DicomdbFreshTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useBuiltModule(); }
  TempDir tmp;

  // A generated location whose directories all look old, so that an index
  // built now records their times as settled.
  std::string location(const char* name, const char* patients, const char* images) {
    std::string dir = tmp.file(name);
    EXPECT_EQ(0, qxgen(dir, {"--patients", patients, "--studies", "1", "--series", "2", "--images", images, "--seed",
                             "3"}));
    ageDirectories(dir);
    return dir;
  }

  // A file of another patient, made beside the location.
  std::string foreignImage(const std::string& name, const std::string& patient) {
    std::string dir = tmp.file("src-" + name);
    EXPECT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "1", "--seed", "4",
                             "--names", patient}));
    return dir + "/P1/S1/R1/I1.dcm";
  }

  static void ageDirectories(const std::string& dir) {
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_directory()) utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
    utimensat(AT_FDCWD, dir.c_str(), old, 0);
  }

  static int64_t mtimeOf(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  }

  static bool holds(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// Opens until nothing is left to do (the top directory is listed once more
// after the index was renamed into place) and returns the lines.
std::vector<std::string> settledLines(const std::string& dir) {
  for (int i = 0; i < 3; ++i) DicomDB db(dir.c_str());
  DicomDB db(dir.c_str());
  return flatten(db);
}

TEST_F(DicomdbFreshTest, PlainOpenSeesAddedRemovedAndRenamedIntoPlaceFiles) {
  std::string dir = location("loc", "2", "3");
  std::vector<std::string> before;
  { DicomDB built(dir.c_str()); ASSERT_EQ(12, built.GetEntries()); }
  before = settledLines(dir);
  int64_t indexTime = mtimeOf(dir + "/" + kIndex);
  {
    // Unchanged: nothing parsed, the index file not written.
    DicomDB db(dir.c_str());
    EXPECT_EQ(0, db.parsedFileCount());
    EXPECT_STREQ("", db.problem());
  }
  EXPECT_EQ(indexTime, mtimeOf(dir + "/" + kIndex));

  struct Case {
    const char* what;
    std::function<void()> change;
    int parsed, entries;
    const char* shows;    // a text the tree then holds
    const char* hidden;   // a text it no longer holds
  } cases[] = {
      {"a file added to a known directory",
       [&] { fs::copy_file(foreignImage("a", "ADDED^ONE"), dir + "/P1/S1/R1/new.dcm"); }, 1, 13, "ADDED^ONE", nullptr},
      {"a new directory with a file",
       [&] {
         fs::create_directories(dir + "/P9/deep");
         fs::copy_file(foreignImage("b", "DEEP^TWO"), dir + "/P9/deep/x.dcm");
       },
       1, 14, "DEEP^TWO", nullptr},
      {"a file removed", [&] { fs::remove(dir + "/P1/S1/R1/new.dcm"); }, 0, 13, nullptr, "ADDED^ONE"},
      {"a file replaced by renaming another into place",
       [&] {
         fs::copy_file(foreignImage("c", "RENAMED^THREE"), dir + "/P9/deep/.tmp");
         fs::rename(dir + "/P9/deep/.tmp", dir + "/P9/deep/x.dcm");
       },
       1, 13, "RENAMED^THREE", "DEEP^TWO"},
      {"a directory removed", [&] { fs::remove_all(dir + "/P9"); }, 0, 12, nullptr, "RENAMED^THREE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    DicomDB db(dir.c_str());
    EXPECT_EQ(c.parsed, db.parsedFileCount());
    EXPECT_EQ(c.entries, db.GetEntries());
    EXPECT_FALSE(db.indexInMemory());
    std::vector<std::string> lines = flatten(db);
    if (c.shows) {
      EXPECT_TRUE(holds(lines, c.shows));
    }
    if (c.hidden) {
      EXPECT_FALSE(holds(lines, c.hidden));
    }
    // Empty patients, studies and series go with their last image.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("  ", 0) != 0) {
        EXPECT_EQ(0u, lines[i + 1].rfind("  ", 0)) << lines[i];
      }
    }
  }
  // Back where it started, and the same as a full re-scan.
  EXPECT_EQ(before, settledLines(dir));
  DicomDB rescanned(dir.c_str(), "-r");
  EXPECT_EQ(0, rescanned.parsedFileCount());
  EXPECT_EQ(before, flatten(rescanned));
}

// A directory changed within the same time stamp as its listing must be
// listed again, even when a later change leaves its time as it was.
TEST_F(DicomdbFreshTest, ChangeWithinTheListingsTimeStampIsNotMissed) {
  std::string dir = location("tick", "1", "2");
  std::string series = dir + "/P1/S1/R1";
  struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, series.c_str(), now, 0));
  int64_t stamp = mtimeOf(series);
  settledLines(dir);
  fs::copy_file(foreignImage("t", "SAME^TICK"), series + "/late.dcm");
  // The store landed in the same tick: the directory's time is unchanged.
  struct timespec same[2] = {{0, UTIME_OMIT}, {stamp / 1000000000LL, stamp % 1000000000LL}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, series.c_str(), same, 0));
  DicomDB db(dir.c_str());
  EXPECT_EQ(1, db.parsedFileCount());
  EXPECT_TRUE(holds(flatten(db), "SAME^TICK"));
}

// A receiver writes a file under its final name while it arrives: an open
// in the middle sees half a file; the rest arrives without changing the
// directory's time, and must still show.
TEST_F(DicomdbFreshTest, FileStillBeingWrittenIsLookedAtAgain) {
  std::string dir = location("grow", "1", "2");
  settledLines(dir);
  std::string series = dir + "/P1/S1/R1";
  std::string whole = readFile(foreignImage("g", "ARRIVING^SLOWLY"));
  std::string target = series + "/arriving.dcm";
  tmp.write("grow/P1/S1/R1/arriving.dcm", whole.substr(0, 100));
  ageDirectories(series);  // only the file is recent
  {
    DicomDB half(dir.c_str());
    EXPECT_EQ(1, half.parsedFileCount());
    EXPECT_EQ(4, half.GetEntries());
  }
  struct stat st;
  ASSERT_EQ(0, stat(series.c_str(), &st));
  {
    std::ofstream rest(target, std::ios::binary | std::ios::app);
    rest << whole.substr(100);
  }
  struct timespec same[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, series.c_str(), same, 0));
  DicomDB db(dir.c_str());
  EXPECT_EQ(1, db.parsedFileCount());
  EXPECT_EQ(5, db.GetEntries());
  EXPECT_TRUE(holds(flatten(db), "ARRIVING^SLOWLY"));
}

// An index of an older format is rebuilt once, every file parsed again: the
// older formats lack the attributes the index keeps for the attribute query.
TEST_F(DicomdbFreshTest, OlderIndexIsCheckedOnceInFull) {
  std::string dir = location("old", "1", "3");
  std::vector<std::string> before = settledLines(dir);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open((dir + "/" + kIndex).c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "DROP TABLE dirs; DROP INDEX files_by_dir; ALTER TABLE files DROP COLUMN dir;"
                                    "UPDATE meta SET value = 'qxportal-dicomdb-2' WHERE key = 'schema'",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);
  fs::copy_file(foreignImage("o", "AFTER^UPGRADE"), dir + "/P1/extra.dcm");
  {
    DicomDB upgraded(dir.c_str());
    EXPECT_STREQ("", upgraded.problem());
    EXPECT_EQ(7, upgraded.parsedFileCount());
    EXPECT_EQ(7, upgraded.GetEntries());
  }
  std::vector<std::string> after = settledLines(dir);
  EXPECT_TRUE(holds(after, "AFTER^UPGRADE"));
  EXPECT_EQ(before.size() + 4, after.size());  // a patient, study, series and image
}

// The stamp idxgen keeps of the index state its rows came from: valid for a
// settled index and the same until something writes; none while a recorded
// change waits, and none when a rebuild renamed another file into place
// after the reader opened the old one.
TEST_F(DicomdbFreshTest, TheStampStandsForTheStateTheRowsCameFrom) {
  std::string dir = location("stamped", "1", "1");
  settledLines(dir);
  auto stampOf = [](DicomDB& db) {
    index_stamp_t stamp;
    int series = db.ForEachSeries([](const db_patient_tag&, const db_study_tag&, const db_series_tag&) { return true; },
                                  &stamp);
    EXPECT_EQ(2, series);
    return stamp;
  };
  index_stamp_t first, again;
  {
    DicomDB db(dir.c_str());
    first = stampOf(db);
  }
  {
    DicomDB db(dir.c_str());
    again = stampOf(db);
  }
  ASSERT_TRUE(first.valid);
  EXPECT_TRUE(again.valid);
  EXPECT_EQ(first.changeCounter, again.changeCounter);
  EXPECT_EQ(first.inode, again.inode);

  auto write = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((dir + "/" + kIndex).c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
    sqlite3_close(db);
  };
  // A change recorded after the reader's refresh, as the watcher records one.
  {
    DicomDB db(dir.c_str());
    write("INSERT INTO dirty(path, seq) VALUES('P1', 1)");
    index_stamp_t waiting = stampOf(db);
    EXPECT_FALSE(waiting.valid);
  }
  // Taken in (here by hand: no watcher runs), the index is in a new state.
  write("DELETE FROM dirty");
  {
    DicomDB db(dir.c_str());
    index_stamp_t later = stampOf(db);
    ASSERT_TRUE(later.valid);
    EXPECT_NE(first.changeCounter, later.changeCounter);
  }
  // Another file renamed over the index while a reader has the old one open.
  DicomDB db(dir.c_str());
  fs::copy_file(dir + "/" + kIndex, tmp.file("copy.sqlite"));
  fs::rename(tmp.file("copy.sqlite"), dir + "/" + kIndex);
  EXPECT_FALSE(stampOf(db).valid);
}

// Processes that open the location at the same moment each bring the index
// up to date, and none applies a change twice.
TEST_F(DicomdbFreshTest, ParallelOpensApplyEachChangeOnce) {
  std::string dir = location("par", "2", "4");
  std::vector<std::string> before = settledLines(dir);
  std::string source = tmp.file("src-par");
  ASSERT_EQ(0, qxgen(source, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "30", "--seed", "5",
                              "--names", "MANY^AT^ONCE"}));
  for (int i = 1; i <= 30; ++i)
    fs::copy_file(source + "/P1/S1/R1/I" + std::to_string(i) + ".dcm",
                  dir + "/P" + std::to_string(i % 2 + 1) + "/S1/R" + std::to_string(i % 2 + 1) + "/n" +
                      std::to_string(i) + ".dcm");
  fflush(nullptr);
  std::vector<pid_t> children;
  for (int c = 0; c < 6; ++c) {
    pid_t pid = fork();
    if (pid == 0) {
      DicomDB db(dir.c_str());
      _exit(db.GetEntries() == 46 && *db.problem() == '\0' ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  DicomDB db(dir.c_str());
  EXPECT_EQ(46, db.GetEntries());
  std::vector<std::string> lines = flatten(db);
  std::vector<std::string> sorted = lines;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
  EXPECT_EQ(before.size() + 3 + 30, lines.size());  // a patient, a study, a series, 30 images
}

// A location whose index cannot be written keeps the refreshed index in
// memory and leaves the file as it was.
TEST_F(DicomdbFreshTest, UnwritableIndexIsRefreshedInMemory) {
  std::string dir = location("ro", "1", "2");
  settledLines(dir);
  fs::copy_file(foreignImage("r", "READ^ONLY"), dir + "/P1/S1/R1/more.dcm");
  std::string index = dir + "/" + kIndex;
  std::string bytes = readFile(index);
  chmod(tmp.path().c_str(), 0755);
  chmod(index.c_str(), 0444);
  chmod(dir.c_str(), 0555);
  int status = -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    DicomDB db(dir.c_str());
    if (!db.indexInMemory()) _exit(1);
    if (db.GetEntries() != 5) _exit(2);
    if (db.parsedFileCount() != 1) _exit(3);
    _exit(0);
  }
  waitpid(pid, &status, 0);
  chmod(dir.c_str(), 0755);
  chmod(index.c_str(), 0644);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(bytes, readFile(index));
}

}  // namespace
