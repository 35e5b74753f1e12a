// The series index reader: one record by number gives what the pass over
// the whole file gives for it, never a record the file does not hold whole,
// and keeps reading the file that was opened when a new index is renamed
// over it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/index_reader.h"

namespace {

index_record_t recordOf(int n) {
  index_record_t record{};
  snprintf(record.patient_name, sizeof record.patient_name, "PATIENT^%d", n);
  snprintf(record.series_key, sizeof record.series_key, "1.2.3.%d", n);
  record.series_number = n;
  record.location_number = 7;
  return record;
}

// A file of count records followed by extra bytes of a record cut short.
void writeIndex(const std::string& path, int count, size_t extra, int first = 0) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < count; ++i) {
    index_record_t record = recordOf(first + i);
    out.write(reinterpret_cast<const char*>(&record), sizeof record);
  }
  std::string cut(extra, 'x');
  out.write(cut.data(), static_cast<std::streamsize>(cut.size()));
}

class IndexReader : public ::testing::Test {
 protected:
  std::string dir, path;
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "qx-index-reader-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = dir + "/dblocations.dat";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(IndexReader, OneRecordByNumberIsTheRecordOfThePass) {
  writeIndex(path, 5, 100);
  SeriesIndexReader reader;
  ASSERT_TRUE(reader.open(path.c_str()));
  EXPECT_EQ(reader.count(), 5u);
  std::vector<index_record_t> passed;
  reader.forEach([&](uint64_t, const index_record_t& record) { passed.push_back(record); });
  ASSERT_EQ(passed.size(), 5u);
  // Out of order, as a selection names them.
  for (int n : {4, 0, 2, 3, 1}) {
    index_record_t record;
    ASSERT_TRUE(reader.readRecord(n, &record)) << n;
    EXPECT_EQ(memcmp(&record, &passed[static_cast<size_t>(n)], sizeof record), 0) << n;
    EXPECT_STREQ(record.series_key, ("1.2.3." + std::to_string(n)).c_str());
  }
  // The cut record at the end, past the end and before the start are none.
  index_record_t record;
  for (int64_t n : {int64_t{5}, int64_t{6}, int64_t{-1}, INT64_MIN, INT64_MAX}) EXPECT_FALSE(reader.readRecord(n, &record)) << n;
}

TEST_F(IndexReader, NoFileAndEmptyFileHoldNoRecord) {
  SeriesIndexReader reader;
  index_record_t record;
  EXPECT_FALSE(reader.open((dir + "/missing.dat").c_str()));
  EXPECT_FALSE(reader.readRecord(0, &record));
  writeIndex(path, 0, 700);
  ASSERT_TRUE(reader.open(path.c_str()));
  EXPECT_EQ(reader.count(), 0u);
  EXPECT_FALSE(reader.readRecord(0, &record));
}

TEST_F(IndexReader, ARequestReadsTheIndexItOpenedWhileANewOneIsRenamedOverIt) {
  writeIndex(path, 3, 0);
  SeriesIndexReader reader;
  ASSERT_TRUE(reader.open(path.c_str()));
  writeIndex(path + ".new", 10, 0, 100);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  index_record_t record;
  ASSERT_TRUE(reader.readRecord(2, &record));
  EXPECT_STREQ(record.series_key, "1.2.3.2");
  EXPECT_FALSE(reader.readRecord(3, &record));
}

}  // namespace
