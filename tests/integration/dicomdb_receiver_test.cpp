// dicomdb_receiver_test.cpp: images a receiver stores into a location that
// already has its index show in the tree, the image view and the series
// index without a manual re-index; removed and replaced files follow too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

class DicomdbReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate();
    ASSERT_TRUE(runQxgen({"--out", location(), "--patients", "1", "--studies", "1", "--series", "1", "--images", "2",
                          "--seed", "31", "--names", "OLD^PATIENT"}));
    gw.writeConf("DatabaseLocations.conf", "[1]\nDevice=Disk one\nDirectory=d:\\Archive\\DB1\n");
  }
  std::string location() const { return gw.drives() + "/d/Archive/DB1"; }
  std::string tree() const { return gw.post("dbex=Show&db_1=on").body(); }

  // Images of one new patient made by the generator outside the location.
  std::vector<std::string> newImages(const std::string& name, const std::string& patient, int count) {
    std::string dir = gw.dir().file(name);
    EXPECT_TRUE(runQxgen({"--out", dir, "--patients", "1", "--studies", "1", "--series", "1", "--images",
                          std::to_string(count), "--seed", "32", "--names", patient}));
    return filesBelow(dir);
  }

  GatewayFixture gw;
};

TEST_F(DicomdbReceiverTest, StoredImagesShowWithoutReindexing) {
  std::string page = tree();
  ASSERT_NE(std::string::npos, page.find("\n2 images\n")) << page;
  ASSERT_TRUE(fileExists(location() + "/.qxportal-index.sqlite"));

  // A receiver stores three images of a new patient into the location.
  std::vector<std::string> arriving = newImages("incoming", "NEW^ARRIVAL", 3);
  {
    StoreScp scp("QXFRESH", location(), 0, {"+B"});
    ASSERT_TRUE(scp.running());
    std::vector<std::string> send = {"storescu", "-aec", "QXFRESH", "127.0.0.1", std::to_string(scp.port())};
    send.insert(send.end(), arriving.begin(), arriving.end());
    ASSERT_EQ(0, runProgram(send));
  }
  std::vector<std::string> stored;
  for (const auto& entry : fs::directory_iterator(location()))
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') stored.push_back(entry.path());
  ASSERT_EQ(3u, stored.size());

  // The tree: five images, the new patient first (names in order).
  page = tree();
  EXPECT_NE(std::string::npos, page.find("\n5 images\n")) << page;
  ASSERT_NE(std::string::npos, page.find("NEW^ARRIVAL")) << page;
  std::vector<std::string> keys = matches(page, "kv2=([0-9.]+)&amp;kv3=db_1");
  ASSERT_EQ(2u, keys.size()) << page;

  // The image view of the new series: a picture per stored image.
  std::string view = gw.get("kv1=dbim&kv2=" + keys[0] + "&kv3=db_1").body();
  EXPECT_EQ(3u, matches(view, "<img src=ImageCache/([0-9.]+)\\.png alt=").size()) << view;

  // The series index holds the new series.
  std::string generated = gw.get("kv1=idxgen").body();
  EXPECT_NE(std::string::npos, generated.find("Write 2 records to file ")) << generated;
  std::string records = readFile(gw.root() + "/FDB/dblocations.dat");
  ASSERT_EQ(2u * 768u, records.size());
  EXPECT_EQ(0, records.compare(0, 12, "NEW^ARRIVAL\0", 12));

  // A removed file disappears.
  fs::remove(stored[0]);
  page = tree();
  EXPECT_NE(std::string::npos, page.find("\n4 images\n")) << page;

  // A file replaced by renaming another into place shows its new attributes.
  std::vector<std::string> replacement = newImages("replacement", "REPLACED^NAME", 1);
  fs::copy_file(replacement[0], location() + "/.incoming.tmp");
  fs::rename(location() + "/.incoming.tmp", stored[1]);
  page = tree();
  EXPECT_NE(std::string::npos, page.find("\n4 images\n")) << page;
  EXPECT_NE(std::string::npos, page.find("REPLACED^NAME")) << page;
  // One patient line each (their series' check boxes name them again).
  EXPECT_EQ(2u, matches(page, "<span class=\"patient\">(NEW\\^ARRIVAL|REPLACED\\^NAME)</span>").size()) << page;
}

}  // namespace
