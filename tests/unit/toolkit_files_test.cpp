// toolkit_files_test.cpp: whole-file views, directory lists and date-time
// stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "harness.h"
#include "toolkit/datetime.h"
#include "toolkit/filelist.h"
#include "toolkit/filemap.h"

namespace {

TEST(ToolkitFileMapping, MapsWholeFilesOfEverySize) {
  TempDir dir;
  std::string big(3 * (1 << 20) + 17, '\0');  // more than one read piece
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {{"empty.dat", ""}, {"one.dat", "x"}, {"record.dat", std::string(768, 'r')}, {"big.dat", big}};
  for (const Case& c : cases) {
    dir.write(c.name, c.content);
    FileMapping mapping;
    const void* view = nullptr;
    ASSERT_TRUE(mapping.Map(dir.file(c.name).c_str(), &view, 33, 0)) << c.name;
    ASSERT_NE(view, nullptr) << c.name;
    sec_info info{99};
    ASSERT_TRUE(mapping.Info(view, &info));
    EXPECT_EQ(info.size, c.content.size()) << c.name;
    EXPECT_EQ(memcmp(view, c.content.data(), c.content.size()), 0) << c.name;
    EXPECT_TRUE(mapping.Unmap(view));
    EXPECT_FALSE(mapping.Info(view, &info));  // released
    EXPECT_FALSE(mapping.Unmap(view));
  }
}

// Large files (the series index) take the mapped way; a sparse file keeps
// the test cheap.
TEST(ToolkitFileMapping, MapsLargeFilesWhole) {
  TempDir dir;
  const std::string path = dir.file("dblocations.dat");
  const uint64_t size = (65ull << 20) + 768;
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("first", f);
  ASSERT_EQ(fseeko(f, static_cast<off_t>(size - 4), SEEK_SET), 0);
  fputs("last", f);
  fclose(f);
  FileMapping mapping;
  const void* view = nullptr;
  ASSERT_TRUE(mapping.Map(path.c_str(), &view, 33, 0));
  sec_info info;
  ASSERT_TRUE(mapping.Info(view, &info));
  ASSERT_EQ(info.size, size);
  const char* bytes = static_cast<const char*>(view);
  EXPECT_EQ(std::string(bytes, 5), "first");
  EXPECT_EQ(bytes[size / 2], '\0');
  EXPECT_EQ(std::string(bytes + size - 4, 4), "last");
  EXPECT_TRUE(mapping.Unmap(view));
}

TEST(ToolkitFileMapping, FailuresLeaveNoView) {
  TempDir dir;
  dir.write("sub/file.dat", "abc");
  const std::string cases[] = {dir.file("missing.dat"), dir.file("sub"), ""};
  for (const std::string& path : cases) {
    FileMapping mapping;
    const void* view = &mapping;
    EXPECT_FALSE(mapping.Map(path.c_str(), &view, 33, 0)) << path;
    EXPECT_EQ(view, nullptr) << path;
    sec_info info;
    EXPECT_FALSE(mapping.Info(view, &info));
  }
  // A second Map releases the first; a foreign view is refused.
  FileMapping mapping;
  const void* first = nullptr;
  const void* second = nullptr;
  ASSERT_TRUE(mapping.Map((dir.path() + "\\SUB\\FILE.DAT").c_str(), &first, 33, 0));  // gateway path, any case
  ASSERT_TRUE(mapping.Map(dir.file("sub/file.dat").c_str(), &second, 33, 0));
  sec_info info;
  EXPECT_TRUE(mapping.Info(second, &info));
  EXPECT_EQ(info.size, 3u);
  int other = 0;
  EXPECT_FALSE(mapping.Info(&other, &info));
  EXPECT_FALSE(mapping.Unmap(&other));
}  // the destructor releases the view still held

TEST(ToolkitFileList, ListsEntriesAsGatewayPathsSortedByName) {
  TempDir dir;
  for (const char* name : {"b.dcm", "a.dcm", "B.dcm", "sub dir/x", "Z", ".hidden"}) dir.write(name, "");
  FileList list;
  // Gateway form as given: the directory, '\' and the entry name; byte order.
  EXPECT_EQ(list.load(dir.path().c_str()), 6);
  ASSERT_EQ(list.size(), 6);
  std::vector<std::string> files;
  for (int i = 0; i < list.size(); ++i) files.emplace_back(list.getFile(i));
  const std::string d = dir.path() + "\\";
  EXPECT_EQ(files, (std::vector<std::string>{d + ".hidden", d + "B.dcm", d + "Z", d + "a.dcm", d + "b.dcm",
                                             d + "sub dir"}));
  EXPECT_STREQ(list.getFile(6), "");
  EXPECT_STREQ(list.getFile(-1), "");
  // A trailing separator is not doubled; the listing follows hostPath.
  EXPECT_EQ(list.load((dir.path() + "\\SUB DIR\\").c_str()), 1);
  EXPECT_EQ(std::string(list.getFile(0)), dir.path() + "\\SUB DIR\\x");
  // Unlistable: missing, a file, empty; the old entries are gone.
  for (const std::string& bad : {dir.file("missing"), dir.file("Z"), std::string()}) {
    EXPECT_EQ(list.load(bad.c_str()), 0) << bad;
    EXPECT_EQ(list.size(), 0);
  }
  TempDir empty;
  EXPECT_EQ(list.load(empty.path().c_str()), 0);
}

TEST(ToolkitDateTime, StampIsLocalTimeUsableInAFileName) {
  time_t before = time(nullptr);
  char buffer[32];
  memset(buffer, 'x', sizeof buffer);
  getDateTime(buffer);
  time_t after = time(nullptr);
  std::string stamp(buffer);
  ASSERT_EQ(stamp.size(), 19u) << stamp;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (i == 8 || i == 15) {
      EXPECT_EQ(stamp[i], '_') << stamp;
    } else {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    }
  }
  // The seconds part is local time between the two readings.
  auto format = [](time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return std::string(text);
  };
  std::string seconds = stamp.substr(0, 15);
  EXPECT_TRUE(seconds == format(before) || seconds == format(after)) << stamp;
}

}  // namespace
