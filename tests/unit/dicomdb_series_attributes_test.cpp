// dicomdb_series_attributes_test.cpp: the kept attributes of each series'
// first image, held on the series row for the attribute query: the same
// rows as a join of every series with its first image, after a build, after
// refreshes that change which image is first, and after an index of the
// previous version is upgraded in place (or, when it cannot be written,
// read as it is).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dicomdb_testing.h"
#include "harness.h"
#include "toolkit/dicomdb.h"

using namespace dicomdb_testing;
namespace fs = std::filesystem;

namespace {

const char kIndex[] = ".qxportal-index.sqlite";

// The rows as the attribute query read them before the attributes were
// kept per series: every series joined with its first image (FindImages
// order), in the order of the lists.
std::vector<std::string> rowsByFirstImage(const std::string& indexFile) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_open_v2(indexFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "SELECT p.name, p.patient_id, st.uid, st.description, st.date, st.study_id, se.uid,"
                         " se.description, se.number, se.modality, i.a0, i.a1, i.a2, i.a3, i.a4, i.a5, i.a6, i.a7"
                         " FROM patients p JOIN studies st ON st.patient = p.id JOIN series se ON se.study = st.id"
                         " JOIN images i ON i.id = (SELECT id FROM images WHERE series = se.id"
                         " ORDER BY number, uid, path, id LIMIT 1)"
                         " ORDER BY p.name, p.patient_id, p.id, st.date, st.uid, st.id, se.number, se.uid, se.id",
                         -1, &q, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot read " << indexFile << ": " << (db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    return rows;
  }
  while (sqlite3_step(q) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < 18; ++c) {
      const unsigned char* text = sqlite3_column_text(q, c);
      row += std::string(text ? reinterpret_cast<const char*>(text) : "") + "|";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(q);
  sqlite3_close(db);
  return rows;
}

// The same fields as the attribute query reads them now (only the series
// accept takes, when given).
std::vector<std::string> rowsOf(DicomDB& db, const std::function<bool(const char* const*)>& accept = nullptr) {
  std::vector<std::string> rows;
  auto visit = [&](const db_series_attributes& at) {
    std::string row = std::string(at.patient.patient_name) + "|" + at.patient.patient_id + "|" + at.study.study_key +
                      "|" + at.study.study_description + "|" + at.study.study_date + "|" + at.study.study_id + "|" +
                      at.series.series_key + "|" + at.series.series_description + "|" +
                      std::to_string(at.series.series_number) + "|" + at.series.modality + "|";
    for (int a = 0; a < kIndexedAttributeCount; ++a) row += std::string(at.values[a]) + "|";
    rows.push_back(row);
    return true;
  };
  if (accept) db.ForEachSeriesAttributes(accept, visit);
  else db.ForEachSeriesAttributes(visit);
  return rows;
}

std::string schemaOf(const std::string& indexFile) {
  sqlite3* db = nullptr;
  sqlite3_stmt* q = nullptr;
  std::string schema;
  if (sqlite3_open_v2(indexFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'schema'", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    schema = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
  return schema;
}

bool execute(const std::string& indexFile, const char* sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(indexFile.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// An index as the previous version wrote it: no attributes on the series
// rows, and its schema's name.
bool makePreviousVersion(const std::string& indexFile) {
  return execute(indexFile,
                 "ALTER TABLE series DROP COLUMN a0; ALTER TABLE series DROP COLUMN a1;"
                 "ALTER TABLE series DROP COLUMN a2; ALTER TABLE series DROP COLUMN a3;"
                 "ALTER TABLE series DROP COLUMN a4; ALTER TABLE series DROP COLUMN a5;"
                 "ALTER TABLE series DROP COLUMN a6; ALTER TABLE series DROP COLUMN a7;"
                 "UPDATE meta SET value = 'qxportal-dicomdb-4' WHERE key = 'schema'");
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class DicomdbSeriesAttributes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useBuiltModule(); }
  TempDir tmp;

  // Two patients of one study with two series of two images each; the
  // directories look old, so that an index built now records their times
  // as settled. Opened until nothing is left to do.
  std::string location(const char* name) {
    std::string dir = tmp.file(name);
    EXPECT_EQ(0, qxgen(dir, {"--patients", "2", "--studies", "1", "--series", "2", "--images", "2", "--seed", "7",
                             "--names", "FIRST^ONE,SECOND^TWO"}));
    struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_directory()) utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
    utimensat(AT_FDCWD, dir.c_str(), old, 0);
    for (int i = 0; i < 3; ++i) DicomDB settle(dir.c_str());
    return dir;
  }

  // A copy of an image of the series, under another name and instance UID,
  // with the given instance number and institution.
  static void addImage(const std::string& from, const std::string& to, int number, const std::string& institution) {
    fs::copy_file(from, to);
    ASSERT_EQ(0, runProgram({"dcmodify", "-nb", "-gin", "-m", "(0020,0013)=" + std::to_string(number), "-i",
                             "(0008,0080)=" + institution, to}));
  }
};

TEST_F(DicomdbSeriesAttributes, BuildKeepsTheFirstImagesAttributes) {
  std::string dir = tmp.file("build");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "2", "--studies", "1", "--series", "2", "--images", "2", "--seed", "7"}));
  // The first image by instance number is the one written last.
  addImage(dir + "/P1/S1/R1/I1.dcm", dir + "/P1/S1/R1/Z0.dcm", 0, "BUILT FIRST");
  DicomDB db(dir.c_str());
  EXPECT_STREQ("", db.problem());
  std::vector<std::string> rows = rowsOf(db);
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ(rowsByFirstImage(dir + "/" + kIndex), rows);
  int first = 0;
  for (const std::string& row : rows) first += row.find("|BUILT FIRST|") != std::string::npos;
  EXPECT_EQ(1, first);
}

// Taking some series gives the rows of all with the others left out, in
// the same order, whether few are taken (read by row and sorted) or many
// (the walk in list order).
TEST_F(DicomdbSeriesAttributes, TakenSeriesAreTheWalkFiltered) {
  std::string dir = tmp.file("taken");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "3", "--studies", "2", "--series", "2", "--images", "1", "--seed", "8",
                           "--names", "CHARLIE^C,ALPHA^A,BRAVO^B"}));
  DicomDB db(dir.c_str());
  std::vector<std::string> all = rowsOf(db);
  ASSERT_EQ(12u, all.size());
  struct Case {
    const char* name;
    std::function<bool(const char* const*)> accept;
    size_t taken;
  };
  const Case cases[] = {
      {"none", [](const char* const*) { return false; }, 0},
      {"one patient", [](const char* const* v) { return std::string(v[0]) == "BRAVO^B"; }, 4},
      {"two patients", [](const char* const* v) { return std::string(v[0]) != "ALPHA^A"; }, 8},
      {"series 2", [](const char* const* v) { return std::string(v[5]).find(" 2 ") != std::string::npos; }, 6},
      {"every one", [](const char* const* v) { return std::string(v[3]) == "CT"; }, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (const std::string& row : all) {
      // The attributes are the last 8 fields of the row.
      std::vector<std::string> fields;
      for (size_t at = 0, bar; (bar = row.find('|', at)) != std::string::npos; at = bar + 1)
        fields.push_back(row.substr(at, bar - at));
      const char* values[kIndexedAttributeCount];
      for (int a = 0; a < kIndexedAttributeCount; ++a) values[a] = fields[10 + a].c_str();
      if (c.accept(values)) expected.push_back(row);
    }
    EXPECT_EQ(c.taken, expected.size());
    EXPECT_EQ(expected, rowsOf(db, c.accept));
  }
}

// A refresh that adds an image with a lower instance number makes it the
// series' first; one that removes it makes the next one first again; a
// series whose images are all gone is left out.
TEST_F(DicomdbSeriesAttributes, RefreshFollowsTheFirstImage) {
  std::string dir = location("refresh");
  std::string index = dir + "/" + kIndex;
  std::vector<std::string> before;
  {
    DicomDB db(dir.c_str());
    before = rowsOf(db);
  }
  ASSERT_EQ(4u, before.size());
  EXPECT_EQ(rowsByFirstImage(index), before);

  std::string series = dir + "/P1/S1/R1";
  addImage(series + "/I2.dcm", series + "/A0.dcm", 0, "NOW FIRST");
  addImage(series + "/I2.dcm", series + "/B9.dcm", 9, "NEVER FIRST");
  std::vector<std::string> added;
  {
    DicomDB db(dir.c_str());
    EXPECT_EQ(2, db.parsedFileCount());
    added = rowsOf(db);
  }
  EXPECT_EQ(rowsByFirstImage(index), added);
  ASSERT_EQ(4u, added.size());
  int first = 0;
  for (const std::string& row : added) {
    first += row.find("|NOW FIRST|") != std::string::npos;
    EXPECT_EQ(std::string::npos, row.find("NEVER FIRST")) << row;
  }
  EXPECT_EQ(1, first);

  fs::remove(series + "/A0.dcm");
  fs::remove_all(dir + "/P2/S1/R2");
  std::vector<std::string> removed;
  {
    DicomDB db(dir.c_str());
    EXPECT_STREQ("", db.problem());
    removed = rowsOf(db);
  }
  EXPECT_EQ(rowsByFirstImage(index), removed);
  std::vector<std::string> expected = before;
  expected.erase(std::remove_if(expected.begin(), expected.end(),
                                [&](const std::string& row) { return row.find("|QX SERIES 2") != std::string::npos &&
                                                                     row.find("SECOND^TWO") != std::string::npos; }),
                 expected.end());
  ASSERT_EQ(3u, expected.size());
  EXPECT_EQ(expected, removed);
}

// An index of the previous version is upgraded in place when opened: no
// file parsed again, the same rows, and a change waiting is taken in too.
TEST_F(DicomdbSeriesAttributes, PreviousVersionIsUpgradedInPlace) {
  std::string dir = location("upgrade");
  std::string index = dir + "/" + kIndex;
  std::vector<std::string> before;
  {
    DicomDB db(dir.c_str());
    before = rowsOf(db);
  }
  ASSERT_TRUE(makePreviousVersion(index));
  ASSERT_EQ("qxportal-dicomdb-4", schemaOf(index));
  ino_t inode = inodeOf(index);
  {
    DicomDB db(dir.c_str());
    EXPECT_STREQ("", db.problem());
    EXPECT_EQ(0, db.parsedFileCount());
    EXPECT_EQ(before, rowsOf(db));
  }
  EXPECT_EQ("qxportal-dicomdb-5", schemaOf(index));
  EXPECT_EQ(inode, inodeOf(index));  // upgraded, not built again

  // Upgraded and refreshed in one open.
  ASSERT_TRUE(makePreviousVersion(index));
  addImage(dir + "/P2/S1/R1/I1.dcm", dir + "/P2/S1/R1/A0.dcm", 0, "AFTER UPGRADE");
  DicomDB db(dir.c_str());
  EXPECT_STREQ("", db.problem());
  EXPECT_EQ(1, db.parsedFileCount());
  std::vector<std::string> rows = rowsOf(db);
  EXPECT_EQ(rowsByFirstImage(index), rows);
  int first = 0;
  for (const std::string& row : rows) first += row.find("|AFTER UPGRADE|") != std::string::npos;
  EXPECT_EQ(1, first);
  EXPECT_EQ("qxportal-dicomdb-5", schemaOf(index));
  EXPECT_EQ(inode, inodeOf(index));
}

// An open that finds the index held by another writer (another page
// upgrading it) longer than the usual wait waits for it, and never builds
// the index again.
TEST_F(DicomdbSeriesAttributes, OpenWaitsForAWriterInsteadOfRebuilding) {
  std::string dir = location("held");
  std::string index = dir + "/" + kIndex;
  std::vector<std::string> before;
  {
    DicomDB db(dir.c_str());
    before = rowsOf(db);
  }
  ASSERT_TRUE(makePreviousVersion(index));
  ino_t inode = inodeOf(index);
  // The writer is a process of its own (SQLite's locks are per process).
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    sqlite3* writer = nullptr;
    if (sqlite3_open(index.c_str(), &writer) != SQLITE_OK ||
        sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
      _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(2);
    sleep(3);  // longer than a connection's own wait for a lock
    _exit(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 3);
  }
  close(ready[1]);
  char x;
  ASSERT_EQ(1, read(ready[0], &x, 1));
  close(ready[0]);
  {
    DicomDB db(dir.c_str());
    EXPECT_STREQ("", db.problem());
    EXPECT_EQ(0, db.parsedFileCount());
    EXPECT_EQ(before, rowsOf(db));
  }
  int status = -1;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(inode, inodeOf(index));
  EXPECT_EQ("qxportal-dicomdb-5", schemaOf(index));
}

// An index of the previous version that cannot be written is read as it
// is (the same rows, nothing built or parsed again) and left unchanged.
TEST_F(DicomdbSeriesAttributes, UnwritablePreviousVersionIsReadAsItIs) {
  std::string dir = location("readonly");
  std::string index = dir + "/" + kIndex;
  std::vector<std::string> before;
  {
    DicomDB db(dir.c_str());
    before = rowsOf(db);
  }
  ASSERT_TRUE(makePreviousVersion(index));
  std::string bytes = readFile(index);
  chmod(tmp.path().c_str(), 0755);
  chmod(index.c_str(), 0444);
  chmod(dir.c_str(), 0555);
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    DicomDB db(dir.c_str());
    if (*db.problem() != '\0') _exit(1);
    if (db.parsedFileCount() != 0 || db.indexInMemory()) _exit(2);
    std::string rows;
    for (const std::string& row : rowsOf(db)) rows += row + "\n";
    // Taken series come from the same join.
    for (const std::string& row : rowsOf(db, [](const char* const* v) { return std::string(v[0]) == "SECOND^TWO"; }))
      rows += "taken " + row + "\n";
    _exit(write(pipeFds[1], rows.data(), rows.size()) == static_cast<ssize_t>(rows.size()) ? 0 : 3);
  }
  close(pipeFds[1]);
  std::string read;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) read.append(buffer, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = -1;
  waitpid(pid, &status, 0);
  chmod(dir.c_str(), 0755);
  chmod(index.c_str(), 0644);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  std::string expected;
  for (const std::string& row : before) expected += row + "\n";
  for (const std::string& row : before)
    if (row.compare(0, 11, "SECOND^TWO|") == 0) expected += "taken " + row + "\n";
  EXPECT_NE(std::string::npos, expected.find("taken "));
  EXPECT_EQ(expected, read);
  EXPECT_EQ(bytes, readFile(index));
}

}  // namespace
