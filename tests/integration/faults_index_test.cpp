// faults_index_test.cpp: the series index and the DICOM databases under
// faults: an index file cut short or shorter than one record, an index that
// is a directory, a database directory that vanishes or cannot be read, a
// broken database index, and a full disk while the series index is written.
// Each request still ends with its page, says what went wrong in a line,
// and leaves an earlier index as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "faults_support.h"

namespace {

using faults::contains;
using faults::expectWholePage;

const char* kLocations =
    "[1]\nDevice=DISK_A\nDirectory=d:\\Archive\\A\n"
    "[2]\nDevice=DISK_B\nDirectory=d:\\Archive\\B\n";

class FaultsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.writeMarkerTemplate();
    fx.writeConf("Receivers.conf", "[STORE1]\nSendCommand=true\n");
    fx.writeConf("DatabaseLocations.conf", kLocations);
    ASSERT_TRUE(faults::runQxgen({"--out", archive("A"), "--patients", "2", "--studies", "1", "--series", "3",
                                  "--images", "1", "--seed", "1", "--rows", "8", "--cols", "8"}));
    ASSERT_TRUE(faults::runQxgen({"--out", archive("B"), "--patients", "1", "--studies", "2", "--series", "2",
                                  "--images", "1", "--seed", "2", "--rows", "8", "--cols", "8"}));
  }
  void TearDown() override {
    // A test may leave a directory without permissions; removal needs them.
    for (const char* name : {"A", "B"}) chmod(archive(name).c_str(), 0755);
  }
  std::string archive(const std::string& name) const { return fx.drives() + "/d/Archive/" + name; }
  std::string indexFile() const { return fx.root() + "/FDB/dblocations.dat"; }
  CgiResult get(const std::string& query, const std::string& trace = "0") const {
    return fx.get(query, {{"QUORIN_TRACE", trace}});
  }
  static constexpr const char* kQuery = "qryex=1&fs=-1&studate_min=1900-01-01&studate_max=2099-12-31";
  GatewayFixture fx;
};

TEST_F(FaultsIndex, IndexCutShortListsTheWholeRecordsOnly) {
  expectWholePage(get("kv1=idxgen"), "idxgen");
  std::string whole = readFile(indexFile());
  ASSERT_EQ(whole.size(), 10u * 768);
  struct Cut {
    size_t bytes;
    int rows;  // check boxes in the result list
  };
  for (Cut cut : {Cut{0, 0}, Cut{1, 0}, Cut{767, 0}, Cut{768, 1}, Cut{3 * 768 + 500, 3}}) {
    fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", whole.substr(0, cut.bytes));
    CgiResult list = get(kQuery, "1");
    expectWholePage(list, "query over " + std::to_string(cut.bytes) + " bytes");
    size_t rows = 0;
    for (size_t at = 0; (at = list.body().find("name=\"cb", at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, static_cast<size_t>(cut.rows)) << cut.bytes;
    // A ticked record past the end is refused by a line; the others are acted on.
    for (const char* action : {"View", "Export", "Send"}) {
      CgiResult act = get(std::string("qryexdata=") + action + "&AET_selection=0&export_path=" +
                          "c%3A%5Ctemp%5Cout&cb0=on&cb3=on&cb9=on");
      expectWholePage(act, std::string(action) + " over " + std::to_string(cut.bytes) + " bytes");
      EXPECT_TRUE(contains(act.body(), "Record 9 skipped: not in the series index (" + std::to_string(cut.rows) +
                                           " records)"))
          << action << " " << cut.bytes << "\n" << act.body();
    }
  }
}

TEST_F(FaultsIndex, MissingOrUnusableIndexFileIsALine) {
  // No index yet, then an index root entry that is a directory.
  for (bool directory : {false, true}) {
    if (directory) std::filesystem::create_directories(indexFile());
    // The query lists no rows (it writes no message for a missing index);
    // a ticked row is refused by a line naming the index.
    CgiResult list = get(kQuery);
    expectWholePage(list, "query without an index");
    EXPECT_FALSE(contains(list.body(), "name=\"cb")) << list.body();
    CgiResult act = get("qryexdata=View&cb0=on");
    expectWholePage(act, "view without an index");
    EXPECT_TRUE(contains(act.body(), "Record 0 skipped: the series index")) << act.body();
  }
  // idxgen cannot replace a directory: the page says so and the directory stays.
  CgiResult r = get("kv1=idxgen");
  expectWholePage(r, "idxgen over a directory");
  EXPECT_TRUE(contains(r.body(), "Could not write the series index file")) << r.body();
  EXPECT_TRUE(std::filesystem::is_directory(indexFile()));
}

TEST_F(FaultsIndex, VanishedDatabaseDirectoryIsNamedAndTheOthersIndexed) {
  expectWholePage(get("kv1=idxgen"), "first idxgen");
  std::filesystem::remove_all(archive("A"));
  CgiResult r = get("kv1=idxgen");
  expectWholePage(r, "idxgen without A");
  EXPECT_TRUE(contains(r.body(), "Loading images from DISK_B")) << r.body();
  EXPECT_TRUE(contains(r.body(), "d:\\Archive\\A")) << r.body();
  EXPECT_TRUE(contains(r.body(), "Write 4 records")) << r.body();
  // The tree and a query over the changed index still complete.
  expectWholePage(fx.post("dbex=Show&db_1=on&db_2=on"), "tree without A");
  expectWholePage(get(kQuery), "query without A");
}

// A vanished location must not read like an empty one: "idxgen" and
// "idxgen2" name its directory as missing.
TEST_F(FaultsIndex, VanishedDatabaseDirectoryGivesAClearLine) {
  std::filesystem::remove_all(archive("A"));
  for (const std::string& query : {std::string("kv1=idxgen"), std::string("kv1=idxgen2")}) {
    CgiResult r = get(query);
    expectWholePage(r, query);
    // The operator learns that the location's directory is not there.
    EXPECT_TRUE(contains(r.body(), "Database directory d:\\Archive\\A not found<BR>")) << query << "\n" << r.body();
  }
  CgiResult tree = fx.post("dbex=Show&db_1=on");
  expectWholePage(tree, "tree of a vanished location");
}

// Directory records that make the DICOM library throw while it reads them:
// as an image file the file is skipped, as a medium's DICOMDIR it is a line.
TEST_F(FaultsIndex, FileThatMakesTheDicomLibraryThrow) {
  std::string bytes = readFile(std::string(QX_SOURCE_DIR) + "/fuzz/corpus/fuzz_dicom_header/crash_dirrecord_type_out_of_range");
  ASSERT_FALSE(bytes.empty());
  fx.dir().write("drives/d/Archive/A/P9/broken.dcm", bytes);
  expectWholePage(get("kv1=idxgen2"), "idxgen2");
  CgiResult r = get("kv1=idxgen");
  expectWholePage(r, "idxgen");
  EXPECT_TRUE(contains(r.body(), "Write 10 records")) << r.body();
  fx.dir().write("drives/e/DICOMDIR", bytes);
  CgiResult medium = get("qryexcd=1&fs=e%3A%5C");
  expectWholePage(medium, "medium query");
  EXPECT_TRUE(contains(medium.body(), "cannot read the DICOMDIR")) << medium.body();
}

TEST_F(FaultsIndex, UnreadableDatabaseDirectory) {
  if (!faults::permissionsBindUs(fx.dir().path()))
    GTEST_SKIP() << "running with privileges that read a directory of mode 000 (root): nothing to refuse";
  expectWholePage(get("kv1=idxgen"), "first idxgen");
  chmod(archive("A").c_str(), 0000);
  CgiResult r = get("kv1=idxgen");
  expectWholePage(r, "idxgen with A unreadable");
  EXPECT_TRUE(contains(r.body(), "Write 4 records")) << r.body();
  EXPECT_TRUE(contains(r.body(), "Directory d:\\Archive\\A could not be read<BR>")) << r.body();
  expectWholePage(fx.post("dbex=Show&db_1=on"), "tree of an unreadable location");
}

TEST_F(FaultsIndex, BrokenDatabaseIndexIsRebuilt) {
  expectWholePage(get("kv1=idxgen"), "first idxgen");
  std::string before = readFile(indexFile());
  // The per-directory index overwritten with junk, then cut to nothing.
  for (const std::string& junk : {std::string(4096, '\x5a'), std::string()}) {
    fx.dir().write("drives/d/Archive/A/.qxportal-index.sqlite", junk);
    CgiResult r = get("kv1=idxgen");
    expectWholePage(r, "idxgen over a broken database index");
    EXPECT_TRUE(contains(r.body(), "Write 10 records")) << r.body();
    EXPECT_EQ(readFile(indexFile()), before);
  }
}

TEST_F(FaultsIndex, FullDiskKeepsThePreviousSeriesIndex) {
  // The databases' own indexes are built first, without a limit.
  expectWholePage(get("kv1=idxgen"), "first idxgen");
  std::string before = readFile(indexFile());
  ASSERT_EQ(before.size(), 10u * 768);
  for (rlim_t limit : {rlim_t{0}, rlim_t{768}, rlim_t{5000}}) {
    CgiResult r = faults::withFileSizeLimit(limit, [&] { return get("kv1=idxgen"); });
    expectWholePage(r, "idxgen limited to " + std::to_string(limit));
    EXPECT_TRUE(contains(r.body(), "Could not write the series index file d:\\HalvornRoot\\FDB\\dblocations.dat"))
        << r.body();
    EXPECT_TRUE(contains(r.body(), "the previous index is unchanged")) << r.body();
    EXPECT_EQ(readFile(indexFile()), before) << "limit " << limit;
    EXPECT_EQ(listDirectory(fx.root() + "/FDB"), std::vector<std::string>{"dblocations.dat"});
  }
  // A query still lists the old index.
  CgiResult list = get(kQuery);
  expectWholePage(list, "query after failed idxgen");
  EXPECT_TRUE(contains(list.body(), "name=\"cb9\"")) << list.body();
}

// A rewritten series index is the old file's successor: same mode, and the
// same owner and group where this process may give them (as root it may).
// A replace that fails names the directory that must be writable.
TEST_F(FaultsIndex, RewrittenIndexKeepsModeAndOwnerAndAFailureNamesTheDirectory) {
  expectWholePage(get("kv1=idxgen"), "first idxgen");
  ASSERT_EQ(chmod(indexFile().c_str(), 0604), 0);
  const bool privileged = geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(chown(indexFile().c_str(), 4321, 4322), 0);
  }
  expectWholePage(get("kv1=idxgen"), "second idxgen");
  struct stat st {};
  ASSERT_EQ(stat(indexFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (privileged) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
  }
  EXPECT_EQ(listDirectory(fx.root() + "/FDB"), std::vector<std::string>{"dblocations.dat"});

  // The index's name taken by a directory with content: the rename fails.
  std::filesystem::remove(indexFile());
  std::filesystem::create_directories(indexFile() + "/x");
  CgiResult r = get("kv1=idxgen");
  expectWholePage(r, "idxgen over a directory");
  EXPECT_TRUE(contains(r.body(), "the directory d:\\HalvornRoot\\FDB must be writable")) << r.body();
  EXPECT_EQ(listDirectory(fx.root() + "/FDB"), std::vector<std::string>{"dblocations.dat"});
}

}  // namespace
