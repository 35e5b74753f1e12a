// testcenter_send_test.cpp: the test center sending real DICOM files with
// DCMTK's storescu to storescp receivers started by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "servers_support.h"

namespace {

using namespace qxservers;

// Counts only the regular files directly inside dir, so subdirectories are not counted. The
// error_code overload ends the loop instead of throwing, which makes a missing or unreadable
// directory count as 0.
size_t countFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file()) ++n;
  return n;
}

// case1 holds 2 images and case2 holds 3, so each receiver should end with 2 + 3 = 5 files. The
// send lines must appear in the order case1→S1, case1→S2, case2→S1, case2→S2: use case on the
// outside, receiver on the inside.
TEST(TestCenterSendTest, TwoUseCasesToTwoReceiversDeliverEveryFileInOrder) {
  isolateOnLoopback();
  GatewayFixture gw;
  gw.writeMarkerTemplate();
  std::string qxgen = std::string(QX_BUILD_DIR) + "/qxgen";
  ASSERT_EQ(runProgram({qxgen, "--out", gw.drives() + "/d/tc/case1", "--patients", "1", "--studies", "1", "--series",
                        "1", "--images", "2", "--seed", "21"}),
            0);
  ASSERT_EQ(runProgram({qxgen, "--out", gw.drives() + "/d/tc/case2", "--patients", "1", "--studies", "1", "--series",
                        "1", "--images", "3", "--seed", "22"}),
            0);
  // storescp's -od directories are created here, before either receiver starts.
  std::filesystem::create_directories(gw.dir().file("in1"));
  std::filesystem::create_directories(gw.dir().file("in2"));
  // With no port given, each receiver takes a free loopback port, and the constructor returns once
  // it accepts connections.
  StoreScp first("STORE1", gw.dir().file("in1"));
  StoreScp second("STORE2", gw.dir().file("in2"));
  std::string send1 = "storescu -aec STORE1 127.0.0.1 " + std::to_string(first.port());
  std::string send2 = "storescu -aec STORE2 127.0.0.1 " + std::to_string(second.port());
  // The checks below expect tuc_0 and tuc_1 to pick the two paths, so the "# second" line must
  // count as no use case.
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1\\P1\\S1\\R1\n# second\nd:\\tc\\case2\\P1\\S1\\R1\n");
  gw.writeConf("Receivers.conf", "[S1]\nSendCommand=" + send1 + "\n[S2]\nSendCommand=" + send2 + "\n");

  // Checks both use cases and both receivers; aet_0 and aet_1 follow the order of the sections in
  // Receivers.conf.
  CgiResult r = gw.post("tc=Run&tuc_0=on&tuc_1=on&aet_0=on&aet_1=on");
  std::string body = r.body();
  size_t a1 = body.find("Send d:\\tc\\case1\\P1\\S1\\R1 to " + send1 + "<br>\n");
  size_t a2 = body.find("Send d:\\tc\\case1\\P1\\S1\\R1 to " + send2 + "<br>\n");
  size_t b1 = body.find("Send d:\\tc\\case2\\P1\\S1\\R1 to " + send1 + "<br>\n");
  size_t b2 = body.find("Send d:\\tc\\case2\\P1\\S1\\R1 to " + send2 + "<br>\n");
  // Only a1 and b2 are asserted. A missing a2 or b1 still fails the ordering checks, because npos
  // is larger than any found position.
  ASSERT_NE(a1, std::string::npos) << body;
  ASSERT_NE(b2, std::string::npos) << body;
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, b1);
  EXPECT_LT(b1, b2);
  EXPECT_EQ(body.find("Peer aborted"), std::string::npos) << body;
  // When every send succeeds, the run leaves no Queue directory at all.
  EXPECT_FALSE(fileExists(gw.root() + "/Queue"));
  // storescp has written every file before the association ended.
  EXPECT_EQ(countFiles(gw.dir().file("in1")), 5u);
  EXPECT_EQ(countFiles(gw.dir().file("in2")), 5u);
}

// A send to a receiver that is down prints no abort text but exits with a
// failure: the page says so, and no queue job is written (only an abort
// makes one).
TEST(TestCenterSendTest, ASendThatFailsIsMarkedFailed) {
  isolateOnLoopback();
  GatewayFixture gw;
  gw.writeMarkerTemplate();
  ASSERT_EQ(runProgram({std::string(QX_BUILD_DIR) + "/qxgen", "--out", gw.drives() + "/d/tc/case1", "--patients", "1",
                        "--studies", "1", "--series", "1", "--images", "1", "--seed", "23"}),
            0);
  // Nothing listens on a port that freeLoopbackPort just released, so storescu's connection is
  // refused and it exits with a failure status.
  std::string send = "storescu -aec DOWN 127.0.0.1 " + std::to_string(freeLoopbackPort());
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1\\P1\\S1\\R1\n");
  gw.writeConf("Receivers.conf", "[DOWN]\nSendCommand=" + send + "\n");
  std::string body = gw.post("tc=Run&tuc_0=on&aet_0=on").body();
  // The failure line shows the send command, then the use case path with \* appended, which is the
  // file pattern the command received.
  EXPECT_NE(body.find("<font color=red>Send failed: " + send + " d:\\tc\\case1\\P1\\S1\\R1\\* ended with exit status "),
            std::string::npos)
      << body;
  EXPECT_FALSE(fileExists(gw.root() + "/Queue"));
}

}  // namespace
