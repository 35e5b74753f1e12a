// dicomdb_build_test.cpp: building a directory's index in batches: a
// location larger than one batch, and a rebuild that re-uses what the
// earlier index parsed, kept attributes included.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dicomdb_testing.h"
#include "harness.h"
#include "toolkit/dicomdb.h"

using namespace dicomdb_testing;
namespace fs = std::filesystem;

namespace {

class DicomdbBuildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useBuiltModule(); }
  TempDir tmp;
};

// Series key -> the kept attributes of its first image, joined with '|'.
std::map<std::string, std::string> keptAttributes(DicomDB& db) {
  std::map<std::string, std::string> out;
  db.ForEachSeriesAttributes([&](const db_series_attributes& row) {
    std::string joined;
    for (int a = 0; a < kIndexedAttributeCount; ++a) joined += std::string(row.values[a]) + "|";
    out[row.series.series_key] = joined;
    return true;
  });
  return out;
}

TEST_F(DicomdbBuildTest, LocationLargerThanABatchIsWholeAndInPathOrder) {
  std::string dir = tmp.file("big");
  // 2 x 1 x 3 x 400 = 2,400 images: more than one batch of files.
  ASSERT_EQ(0, qxgen(dir, {"--patients", "2", "--studies", "1", "--series", "3", "--images", "400", "--rows", "4",
                           "--cols", "4", "--seed", "9"}));
  // A file next to a directory whose name it starts with: "R1" sorts after
  // "R1-copy.dcm" as a directory ("R1/" > "R1-"), as in a sorted scan.
  fs::copy_file(dir + "/P1/S1/R1/I1.dcm", dir + "/P1/S1/R1-copy.dcm");
  std::vector<std::string> lines;
  {
    DicomDB db(dir.c_str());
    EXPECT_STREQ("", db.problem());
    EXPECT_EQ(2401, db.parsedFileCount());
    EXPECT_EQ(2401, db.GetEntries());
    lines = flatten(db);
  }
  // Every image once, with the copy next to the original (same UIDs, both
  // files listed).
  EXPECT_EQ(2 + 2 + 6 + 2401, static_cast<int>(lines.size()));
  int copies = 0;
  for (const std::string& line : lines) copies += line.find("R1-copy.dcm") != std::string::npos;
  EXPECT_EQ(1, copies);
  // A rebuild parses nothing and gives the same lists.
  DicomDB again(dir.c_str(), "-r");
  EXPECT_EQ(0, again.parsedFileCount());
  EXPECT_EQ(lines, flatten(again));
}

TEST_F(DicomdbBuildTest, RebuildKeepsTheAttributesTheEarlierIndexRead) {
  std::string dir = tmp.file("kept");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "2", "--images", "1", "--seed", "5"}));
  for (const char* series : {"R1", "R2"})
    ASSERT_EQ(0, runProgram({"dcmodify", "-nb", "-i", "(0008,0080)=QX HOSPITAL", "-i", "(0018,0015)=CHEST",
                             dir + "/P1/S1/" + series + "/I1.dcm"}));
  std::map<std::string, std::string> first;
  {
    DicomDB db(dir.c_str());
    first = keptAttributes(db);
  }
  ASSERT_EQ(2u, first.size());
  for (const auto& [key, values] : first) {
    EXPECT_NE(std::string::npos, values.find("|CHEST|QX HOSPITAL|")) << values;
  }
  DicomDB rebuilt(dir.c_str(), "-r");
  EXPECT_EQ(0, rebuilt.parsedFileCount());
  EXPECT_EQ(first, keptAttributes(rebuilt));
}

}  // namespace

namespace {

// qxgen --fast (the benchmarks' generator at scale): copies of one image,
// each with UIDs, names and numbers of its own, as the index reads them.
TEST_F(DicomdbBuildTest, FastGeneratedImagesAreDistinctAndReadAsWritten) {
  std::string fast = tmp.file("fast"), plain = tmp.file("plain");
  ASSERT_EQ(0, qxgen(fast, {"--patients", "3", "--studies", "2", "--series", "2", "--images", "2", "--rows", "8",
                            "--cols", "8", "--seed", "4", "--fast"}));
  ASSERT_EQ(0, qxgen(plain, {"--patients", "3", "--studies", "1", "--series", "1", "--images", "1", "--seed", "4"}));
  DicomDB db(fast.c_str()), reference(plain.c_str());
  EXPECT_STREQ("", db.problem());
  EXPECT_EQ(24, db.GetEntries());
  std::set<std::string> series, names, referenceNames;
  int rows = db.ForEachSeries([&](const db_patient_tag& p, const db_study_tag& st, const db_series_tag& se) {
    series.insert(se.series_key);
    names.insert(p.patient_name);
    EXPECT_EQ(std::string("QX STUDY ") + st.study_id, st.study_description);
    return true;
  });
  EXPECT_EQ(12, rows);
  EXPECT_EQ(12u, series.size());
  // The same names as without --fast (no padding left on them).
  reference.ForEachSeries([&](const db_patient_tag& p, const db_study_tag&, const db_series_tag&) {
    referenceNames.insert(p.patient_name);
    return true;
  });
  EXPECT_EQ(referenceNames, names);
}

}  // namespace
