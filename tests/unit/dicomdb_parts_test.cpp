// dicomdb_parts_test.cpp: the pieces under the DICOM database: bounded UTF-8
// copies, the SQLite layer, single images, the dictionary, the load timer
// and a missing DICOM module.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "dicomdb_testing.h"
#include "harness.h"
#include "toolkit/dicom/api.h"
#include "toolkit/dicom_index.h"
#include "toolkit/dicomdb.h"

using namespace dicomdb_testing;

namespace {

// Each case's size counts the terminator, so at most size-1 bytes are kept and a multibyte
// character that does not fit is dropped whole rather than split: "€x" in 4 keeps the three bytes
// of "€" plus NUL, while in 3 only two bytes fit and the result is empty.
TEST(DicomdbUtf8CopyTest, CutsOnlyBetweenCharacters) {
  struct Case {
    const char* text;
    size_t size;
    const char* expected;
  } cases[] = {
      {"abc", 10, "abc"},          {"abc", 3, "ab"},     {"abc", 1, ""},
      {"Ü", 2, ""},                {"Ü", 3, "Ü"},        {"aÜ", 3, "a"},
      {"€x", 4, "€"},              {"€x", 3, ""},        {"\xF0\x9F\x98\x80!", 4, ""},
      {"\xF0\x9F\x98\x80!", 5, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    // The 'x' fill means a copy that wrote no terminator of its own would show up as stray bytes
    // in the comparison.
    memset(buffer, 'x', sizeof buffer);
    qxCopyUtf8(buffer, c.size, c.text);
    EXPECT_STREQ(c.expected, buffer) << c.text << " in " << c.size;
    // Even when nothing fits, as with size 1, the result stays shorter than the buffer.
    EXPECT_LT(strlen(buffer), c.size);
  }
}

TEST(DicomdbSqliteTest, BindsValuesAndRollsBackUncommittedWork) {
  qxsql::Connection db;
  ASSERT_TRUE(db.openMemory());
  ASSERT_TRUE(db.exec("CREATE TABLE t(name TEXT, n INTEGER)"));
  {
    qxsql::Transaction tx(db);
    qxsql::Statement insert(db, "INSERT INTO t(name, n) VALUES(?1, ?2)");
    // Quotes and a statement inside the text are bound as a parameter, so the row must come back
    // verbatim and the table must still exist for the query below.
    insert.bind(1, std::string_view("O'Brien'); DROP TABLE t; --"));
    insert.bind(2, int64_t{7});
    ASSERT_TRUE(insert.run());
    ASSERT_TRUE(tx.commit());
  }
  {
    // This Transaction ends without commit(), so its row is rolled back: the query below finds
    // only the n=7 row and its second step() returns false.
    qxsql::Transaction tx(db);
    ASSERT_TRUE(db.exec("INSERT INTO t(name, n) VALUES('lost', 1)"));
  }  // not committed: rolled back
  qxsql::Statement q(db, "SELECT name, n FROM t ORDER BY n");
  ASSERT_TRUE(q.step());
  EXPECT_EQ("O'Brien'); DROP TABLE t; --", q.text(0));
  EXPECT_EQ(7, q.int64(1));
  EXPECT_FALSE(q.step());

  // A statement that fails to prepare reports !ok(), and stepping it yields no row.
  qxsql::Statement broken(db, "SELECT nonsense FROM nowhere");
  EXPECT_FALSE(broken.ok());
  EXPECT_FALSE(broken.step());
  qxsql::Connection none;
  // Opening a file under a directory that does not exist fails and leaves a non-empty error text.
  EXPECT_FALSE(none.open("/nonexistent-dir/x.sqlite", true));
  EXPECT_FALSE(none.error().empty());
}

class DicomdbImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useBuiltModule(); }
  // Each test gets a fresh one-image location with a fixed seed, so the values read below are the
  // same on every run.
  void SetUp() override {
    ASSERT_EQ(0, qxgen(tmp.file("d"), {"--patients", "1", "--studies", "1", "--series", "1", "--images", "1",
                                       "--seed", "3"}));
    path = tmp.file("d/P1/S1/R1/I1.dcm");
  }
  TempDir tmp;
  std::string path;
};

TEST_F(DicomdbImageTest, ReadsAttributesAsBoundedText) {
  DicomImage image;
  ASSERT_TRUE(image.open(path.c_str()));
  char buffer[64] = "";
  // A multi-valued attribute comes back as one text, its values joined by backslashes.
  ASSERT_TRUE(image.getAt(0x0008, 0x0008, buffer, sizeof buffer));
  EXPECT_STREQ("ORIGINAL\\PRIMARY\\AXIAL", buffer);
  // The transfer syntax sits in the file meta header and is read through the same call.
  ASSERT_TRUE(image.getAt(0x0002, 0x0010, buffer, sizeof buffer));  // meta header
  EXPECT_STREQ("1.2.840.10008.1.2.1", buffer);
  ASSERT_TRUE(image.getAt(0x0028, 0x0010, buffer, sizeof buffer));
  EXPECT_STREQ("64", buffer);

  // A failed read leaves the buffer untouched: both the absent tag and a size of 0 return false
  // and keep "unchanged".
  strcpy(buffer, "unchanged");
  EXPECT_FALSE(image.getAt(0x0010, 0x1010, buffer, sizeof buffer));  // Patient's Age: absent
  EXPECT_STREQ("unchanged", buffer);
  EXPECT_FALSE(image.getAt(0x0008, 0x0008, buffer, 0));  // no room at all
  EXPECT_STREQ("unchanged", buffer);
  // Nine bytes hold eight characters plus the terminator, cutting "ORIGINAL\PRIMARY\AXIAL" to
  // "ORIGINAL".
  ASSERT_TRUE(image.getAt(0x0008, 0x0008, buffer, 9));
  EXPECT_STREQ("ORIGINAL", buffer);

  char pixels[16];
  ASSERT_TRUE(image.getAt(0x7FE0, 0x0010, pixels, sizeof pixels));  // after the header: read on demand
  EXPECT_LT(strlen(pixels), sizeof pixels);

  // After close(), and after opens of a missing file and of a non-DICOM text file, reads and opens
  // fail.
  image.close();
  EXPECT_FALSE(image.getAt(0x0008, 0x0008, buffer, sizeof buffer));
  EXPECT_FALSE(image.open(tmp.file("missing.dcm").c_str()));
  tmp.write("text.dcm", "hello");
  EXPECT_FALSE(image.open(tmp.file("text.dcm").c_str()));
}

TEST_F(DicomdbImageTest, DictionaryAndLoadTimer) {
  struct Case {
    uint16_t group, element;
    bool known;
    const char* name;
    const char* vr;
  } cases[] = {
      {0x0010, 0x0010, true, "PatientName", "PN"},
      {0x0008, 0x0018, true, "SOPInstanceUID", "UI"},
      {0x0020, 0x000D, true, "StudyInstanceUID", "UI"},
      {0x0011, 0x1001, false, "Unknown Tag & Data", nullptr},
  };
  for (const Case& c : cases) {
    dcm_attribute_tag attribute{};
    // An unknown tag still gets a placeholder name and its own group and element; the return value
    // alone tells whether the dictionary knows it.
    EXPECT_EQ(c.known, DicomDictionary::Get(c.group, c.element, &attribute)) << c.name;
    EXPECT_STREQ(c.name, attribute.name);
    if (c.vr) {
      EXPECT_STREQ(c.vr, attribute.vr);
    }
    EXPECT_EQ(c.group, attribute.group);
    EXPECT_EQ(c.element, attribute.element);
  }
  // A null output pointer gives false even for a known tag.
  EXPECT_FALSE(DicomDictionary::Get(0x0010, 0x0010, nullptr));

  // A 5 ms sleep must measure at least 4 ms and under 5 s, leaving room for clock granularity and
  // a loaded machine.
  databaseLoadTimer.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  databaseLoadTimer.stop();
  uint64_t ns = 0;
  databaseLoadTimer.elapsed_time(ns);
  EXPECT_GE(ns, 4000000u);
  EXPECT_LT(ns, 5000000000u);
}

TEST_F(DicomdbImageTest, MissingModuleGivesEmptyListsAndAMessage) {
  // A fresh process whose module path leads nowhere.
  std::string text;
  // The variable is saved and restored so later tests in this process still find the built module;
  // only the child qxdb sees the bad path.
  std::string saved = getenv("QX_DICOM_MODULE") ? getenv("QX_DICOM_MODULE") : "";
  setenv("QX_DICOM_MODULE", tmp.file("no-such-module.so").c_str(), 1);
  int status = runProgram({QX_BUILD_DIR "/qxdb", tmp.file("d"), "--tree"}, &text);
  setenv("QX_DICOM_MODULE", saved.c_str(), 1);
  EXPECT_EQ(0, status);
  // Without a module qxdb still exits 0, reports an empty index with a problem line, and writes no
  // index file into the location.
  EXPECT_EQ(0u, text.find("entries=0 parsed=0 ")) << text;
  EXPECT_NE(std::string::npos, text.find("problem: DICOM module not available")) << text;
  EXPECT_FALSE(fileExists(tmp.file("d/.qxportal-index.sqlite")));
}

}  // namespace
