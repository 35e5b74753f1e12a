// host_drive_mapping_test.cpp: a drive letter mapped to a host directory of
// its own (QX_DRIVE_<LETTER>, the configuration file's "d: = /srv/gateway/d")
// beside the letters under QX_DRIVES: translation and request-path checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "harness.h"
#include "host/paths.h"

namespace {

class DriveMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.file("drives").c_str(), 0755);
    mkdir(dir_.file("drives/c").c_str(), 0755);
    mkdir(dir_.file("gateway-d").c_str(), 0755);
    mkdir(dir_.file("gateway-d/Export").c_str(), 0755);
    setenv("QX_DRIVES", dir_.file("drives").c_str(), 1);
    setenv("QX_DRIVE_D", (dir_.file("gateway-d") + "/").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QX_DRIVE_D");
    unsetenv("QX_DRIVES");
  }
  TempDir dir_;
};

TEST_F(DriveMappingTest, AMappedLetterLeadsToItsDirectoryOthersStayUnderTheRoot) {
  EXPECT_EQ(driveHostRoot('d'), dir_.file("gateway-d"));
  EXPECT_EQ(driveHostRoot('D'), dir_.file("gateway-d"));
  EXPECT_EQ(driveHostRoot('c'), dir_.file("drives/c"));
  EXPECT_EQ(hostPath("D:\\export\\a.dcm"), dir_.file("gateway-d/Export/a.dcm"));
  EXPECT_EQ(hostPath("c:\\temp"), dir_.file("drives/c/temp"));
}

TEST_F(DriveMappingTest, RequestPathsStayInsideTheMappedDrive) {
  ConfinedPath ok = confineRequestPath("export_path", "d:\\Export\\mine");
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.hostPath, dir_.file("gateway-d/Export/mine"));
  ConfinedPath out = confineRequestPath("export_path", "d:\\Export\\..\\..\\etc");
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.message.find("leaves drive d:"), std::string::npos) << out.message;
  // A letter neither mapped nor under QX_DRIVES is no drive of this gateway.
  ConfinedPath none = confineRequestPath("export_path", "e:\\x");
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.message.find("is not a drive of this gateway"), std::string::npos) << none.message;
}

}  // namespace
