// "Send" in one call with the demo installation's own send command, to a
// storescp that accepts uncompressed images only: an image it refuses (a
// JPEG one) is named, and every other image of the series still arrives.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "harness.h"
#include "html/page.h"
#include "toolkit/dicomdb.h"

namespace {

std::string attributeOf(const std::string& hostFile, uint16_t group, uint16_t element) {
  DicomImage image;
  char value[300] = {0};
  if (image.open(hostFile.c_str())) image.getAt(group, element, value, sizeof value);
  return value;
}

// The first SendCommand of the installation's Receivers.conf.
std::string demoSendCommand() {
  std::string conf = readFile(std::string(QX_SOURCE_DIR) + "/install/gateway/conf/Receivers.conf");
  std::smatch m;
  if (!std::regex_search(conf, m, std::regex("\nSendCommand=([^\r\n]*)"))) return "";
  return m[1].str();
}

class SendOutside : public ::testing::Test {
 protected:
  GatewayFixture fx;
  TempDir received;
  std::vector<std::string> sopUids;  // I1..I5
  static constexpr int kRefused = 2;  // I3, made JPEG

  void SetUp() override {
    keepServersOnLoopback();
    fx.writeMarkerTemplate();
    std::string dir = fx.drives() + "/d/archive";
    ASSERT_TRUE(runQxgen({"--out", dir, "--patients", "1", "--studies", "1", "--series", "1", "--images", "5",
                          "--seed", "51"}));
    std::string refused = dir + "/P1/S1/R1/I" + std::to_string(kRefused + 1) + ".dcm";
    ASSERT_EQ(runProgram({"dcmcjpeg", refused, refused + ".jpg"}), 0);
    std::filesystem::rename(refused + ".jpg", refused);
    for (int i = 1; i <= 5; ++i)
      sopUids.push_back(attributeOf(dir + "/P1/S1/R1/I" + std::to_string(i) + ".dcm", 0x0008, 0x0018));
    fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=Archive\nDirectory=d:\\archive\n");
    ASSERT_NE(fx.get("kv1=idxgen").body().find("Write 1 records"), std::string::npos);
  }

  // The demo's command aimed at the test's storescp (its AE title and port).
  void writeReceiver(const std::string& command, int port) {
    std::string aimed = std::regex_replace(command, std::regex(R"(-aec \S+ \S+ \d+$)"),
                                           "-aec QXSTORE 127.0.0.1 " + std::to_string(port));
    fx.writeConf("Receivers.conf", "[QXSTORE]\nSendCommand=" + aimed + "\nSendCommandTakesFiles=yes\n");
  }

  std::set<std::string> receivedUids() const {
    std::set<std::string> uids;
    for (const auto& name : listDirectory(received.path()))
      uids.insert(attributeOf(received.file(name), 0x0008, 0x0018));
    return uids;
  }
};

TEST_F(SendOutside, TheDemosCommandGoesOnPastARefusedImage) {
  std::string command = demoSendCommand();
  ASSERT_NE(command.find(" -nh "), std::string::npos) << command;
  StoreScp scp("QXSTORE", received.path());  // uncompressed transfer syntaxes only
  ASSERT_TRUE(scp.running());
  writeReceiver(command, scp.port());
  std::string page = withoutProgressMarkers(fx.get("qryexdata=Send&cb0=on&AET_selection=0").body());

  std::set<std::string> expected(sopUids.begin(), sopUids.end());
  expected.erase(sopUids[kRefused]);
  EXPECT_EQ(receivedUids(), expected) << page;
  EXPECT_EQ(countOf(page, "<span class=\"failed\">Image d:\\archive\\P1\\S1\\R1\\I3.dcm not sent"), 1u) << page;
  EXPECT_EQ(countOf(page, " not sent: "), 1u) << page;
  // storescu's reason for it.
  EXPECT_NE(page.find("E: Store Failed, file: " + fx.drives() + "/d/archive/P1/S1/R1/I3.dcm"), std::string::npos)
      << page;
  EXPECT_EQ(countOf(page, "Sent d:\\archive\\"), 4u) << page;
}

// The same command without its no-halt option stops at the refused image:
// what the option is there for.
TEST_F(SendOutside, WithoutNoHaltTheRestOfTheSeriesStaysUnsent) {
  std::string command = std::regex_replace(demoSendCommand(), std::regex(" -nh "), " ");
  StoreScp scp("QXSTORE", received.path());
  ASSERT_TRUE(scp.running());
  writeReceiver(command, scp.port());
  std::string page = withoutProgressMarkers(fx.get("qryexdata=Send&cb0=on&AET_selection=0").body());
  EXPECT_EQ(receivedUids(), (std::set<std::string>{sopUids[0], sopUids[1]})) << page;
  EXPECT_EQ(countOf(page, " not sent: "), 3u) << page;
}

}  // namespace
