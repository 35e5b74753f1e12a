// dicomdb_medium_test.cpp: media ("DD"): series descriptions taken from the
// image files when the DICOMDIR has none, DICOMDIR references that would
// leave the medium, and the bounds of a scan without DICOMDIR.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dicomdb_testing.h"
#include "harness.h"
#include "toolkit/dicomdb.h"

using namespace dicomdb_testing;
namespace fs = std::filesystem;

namespace {

class DicomdbMediumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useBuiltModule(); }
  void TearDown() override {
    unsetenv("QX_MEDIUM_SCAN_FILES");
    unsetenv("QX_MEDIUM_SCAN_SECONDS");
  }

  // A medium of 1 patient, 2 series of 2 images, with a DICOMDIR made by
  // dcmmkdir (which writes no series description).
  std::string medium(const std::string& name) {
    std::string dir = tmp.file(name);
    EXPECT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "2", "--images", "2", "--seed", "6",
                             "--medium-names"}));
    EXPECT_EQ(0, runProgram({"dcmmkdir", "+r", "+id", dir, "+D", dir + "/DICOMDIR"}));
    return dir;
  }

  // Replaces a file reference of the DICOMDIR by another of the same
  // length (padded with blanks), so that no record offset moves.
  static void patchReference(const std::string& dicomdir, const std::string& from, std::string to) {
    std::string bytes = readFile(dicomdir);
    std::string padded = from + " ";  // an odd-length value is padded to even
    ASSERT_LE(to.size(), padded.size());
    to.resize(padded.size(), ' ');
    size_t at = bytes.find(padded);
    ASSERT_NE(std::string::npos, at) << from;
    bytes.replace(at, padded.size(), to);
    std::ofstream(dicomdir, std::ios::binary | std::ios::trunc) << bytes;
  }

  static std::vector<std::string> seriesLines(const std::vector<std::string>& lines) {
    std::vector<std::string> series;
    for (const std::string& line : lines)
      if (line.rfind("    ", 0) == 0 && line.rfind("      ", 0) != 0) series.push_back(line);
    return series;
  }

  TempDir tmp;
};

TEST_F(DicomdbMediumTest, SeriesDescriptionComesFromTheFirstImageFile) {
  std::string dir = medium("cd");
  ASSERT_EQ(std::string::npos, readFile(dir + "/DICOMDIR").find("QX SERIES"));  // none in the DICOMDIR
  std::string scanned = tmp.file("scan");
  fs::copy(dir, scanned, fs::copy_options::recursive);
  fs::remove(scanned + "/DICOMDIR");
  std::vector<std::string> expected;
  {
    DicomDB db(scanned.c_str(), "DD");
    expected = seriesLines(flatten(db));
  }
  ASSERT_EQ(2u, expected.size());
  EXPECT_NE(std::string::npos, expected[0].find("|QX SERIES 1 CT|")) << expected[0];
  DicomDB db(dir.c_str(), "DD");
  EXPECT_STREQ("", db.problem());
  EXPECT_EQ(0, db.parsedFileCount());  // the hierarchy still comes from the DICOMDIR
  EXPECT_EQ(expected, seriesLines(flatten(db)));
}

TEST_F(DicomdbMediumTest, ReferencesLeavingTheMediumAreSkippedWithALine) {
  std::string dir = medium("out");
  std::string outside = tmp.file("secret.dcm");
  fs::copy_file(dir + "/P0000001/S0000001/R0000001/I0000001", outside);
  fs::create_symlink(outside, dir + "/OUTLINK");
  fs::create_directory_symlink(tmp.path(), dir + "/UP");
  std::string dicomdir = dir + "/DICOMDIR";
  patchReference(dicomdir, "P0000001\\S0000001\\R0000001\\I0000001", "..\\..\\..\\etc\\passwd");
  patchReference(dicomdir, "P0000001\\S0000001\\R0000001\\I0000002", "OUTLINK");
  patchReference(dicomdir, "P0000001\\S0000001\\R0000002\\I0000001", "UP\\secret.dcm");
  patchReference(dicomdir, "P0000001\\S0000001\\R0000002\\I0000002", "\\etc\\passwd");

  DicomDB db(dir.c_str(), "DD");
  EXPECT_EQ(0, db.GetEntries());
  std::string problem = db.problem();
  EXPECT_NE(std::string::npos,
            problem.find("DICOMDIR reference ..\\..\\..\\etc\\passwd points outside the medium: skipped (and 3 more)"))
      << problem;
  for (const std::string& line : flatten(db)) EXPECT_EQ(std::string::npos, line.find("      ")) << line;
}

TEST_F(DicomdbMediumTest, ReferencesInsideTheMediumStay) {
  std::string dir = medium("in");
  // A link that stays on the medium is fine.
  fs::create_directory_symlink(dir + "/P0000001", dir + "/ALIAS");
  patchReference(dir + "/DICOMDIR", "P0000001\\S0000001\\R0000001\\I0000001", "ALIAS\\S0000001\\R0000001\\I0000001");
  DicomDB db(dir.c_str(), "DD");
  EXPECT_STREQ("", db.problem());
  EXPECT_EQ(4, db.GetEntries());
}

TEST_F(DicomdbMediumTest, ScanWithoutDicomdirStaysOnTheMediumAndWithinItsLimit) {
  std::string dir = tmp.file("plain");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "6", "--seed", "6"}));
  std::string elsewhere = tmp.file("elsewhere");
  ASSERT_EQ(0, qxgen(elsewhere, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "2", "--seed",
                                 "7", "--names", "OUTSIDE^MEDIUM"}));
  fs::create_symlink(elsewhere + "/P1/S1/R1/I1.dcm", dir + "/linked.dcm");
  fs::create_directory_symlink(elsewhere, dir + "/linkeddir");

  struct Case {
    const char* limit;
    int entries;
    const char* problem;
  } cases[] = {
      {nullptr, 6, ""},
      {"100", 6, ""},
      {"4", 4, "scan stopped after 4 files: the limit of 4 files was reached"},
      {"1", 1, "scan stopped after 1 files: the limit of 1 files was reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit ? c.limit : "default");
    if (c.limit) setenv("QX_MEDIUM_SCAN_FILES", c.limit, 1);
    else unsetenv("QX_MEDIUM_SCAN_FILES");
    DicomDB db(dir.c_str(), "DD");
    EXPECT_EQ(c.entries, db.GetEntries());
    EXPECT_EQ(std::string(c.problem), db.problem());
    for (const std::string& line : flatten(db)) EXPECT_EQ(std::string::npos, line.find("OUTSIDE^MEDIUM")) << line;
  }
}

TEST_F(DicomdbMediumTest, ScanStopsAtItsTimeLimit) {
  std::string dir = tmp.file("slow");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "3", "--seed", "6"}));
  setenv("QX_MEDIUM_SCAN_SECONDS", "0", 1);  // the time is up before the first file
  DicomDB db(dir.c_str(), "DD");
  EXPECT_EQ(0, db.GetEntries());
  EXPECT_STREQ("scan stopped after 0 files: the time limit of 0 s was reached", db.problem());
  // A DICOMDIR is read whatever the limit: it is one file.
  std::string withDir = tmp.file("withdir");
  ASSERT_EQ(0, qxgen(withDir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "3", "--seed", "6",
                               "--dicomdir"}));
  DicomDB medium(withDir.c_str(), "DD");
  EXPECT_EQ(3, medium.GetEntries());
}

}  // namespace
