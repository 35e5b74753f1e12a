// servers_restart_test.cpp: "restart" and "stop" of real DICOM servers
// (copies of DCMTK's storescp under a name made for this run): servers start
// detached in their working directories with their log configurations
// written, the request ends without waiting for them, they answer C-ECHO,
// the home page shows them running; "stop" ends them and shows them down.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>

#include "harness.h"
#include "servers_support.h"

namespace {

using namespace qxservers;

class ServersRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    isolateOnLoopback();
    program = uniqueProgramName();
    std::filesystem::create_directories(bin.path());
    std::filesystem::copy_file("/usr/bin/storescp", bin.file(program));
    gw.writeMarkerTemplate({{"TABLE_RECEIVER", "<REC $key$|$value$>\n"}});
    gw.writeConf("logfile.conf",
                 readFile(std::string(QX_SOURCE_DIR) + "/install/gateway/conf/logfile.conf"));
    std::filesystem::create_directories(gw.drives() + "/d/work");
    port1 = freePort();
    port2 = freePort();
    ASSERT_NE(port1, port2);
    gw.writeConf("Receivers.conf", section("R1", port1, "WorkingDirectory=d:\\work\\R1\nLogFile=R1\n") +
                                       section("R2", port2, "WorkingDirectory=d:\\work\\R2\nLogFile=R2\n"));
  }
  void TearDown() override { killProcessesNamed(program); }

  std::string section(const std::string& name, int port, const std::string& extra) const {
    return "[" + name + "]\nEchoCheck=X 127.0.0.1 " + std::to_string(port) + "\n" + extra + "Command=" + program +
           " -aet X " + std::to_string(port) + "\nProcessName=" + program + "\n";
  }
  std::string command(int port) const { return program + " -aet X " + std::to_string(port); }

  // Runs a request; fails instead of hanging when a server kept the page's
  // output open (the response would then never end).
  CgiResult request(const std::string& action) {
    auto env = gw.env({{"PATH", std::string(QX_SOURCE_DIR) + "/install/bin:" + bin.path() + ":" + getenv("PATH")}});
    env["REQUEST_METHOD"] = "GET";
    env["QUERY_STRING"] = "kv1=" + action;
    auto pending = std::async(std::launch::async, [env] { return runCgi(env); });
    if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      killProcessesNamed(program);  // releases the output so the request can end
      ADD_FAILURE() << action << " did not end: its output was held open";
    }
    return pending.get();
  }

  std::string workingDirectoryOf(pid_t pid) const {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
  }

  GatewayFixture gw;
  TempDir bin;
  std::string program;
  int port1 = 0, port2 = 0;
};

TEST_F(ServersRestartTest, RestartStartsServersThatAnswerAndStopEndsThem) {
  CgiResult restarted = request("restart");
  std::string body = settleStatusFills(restarted.body());
  EXPECT_EQ(restarted.exitStatus, 1);
  std::string frame = "<HEADER_HTML>\n<h1>Restart servers</h1>\n<PRE>\nStopping " + program + "...\nStopping " +
                      program + "...\n</PRE>\n<PRE>\nStarting " + command(port1) + "\nStarting " + command(port2) +
                      "\n</PRE>\n<p class=\"summary ok\">2 of 2 receivers running again.</p>\n<FOOTER_HTML>\n"
                      "<HEADER_HTML_TOP>\n";
  EXPECT_EQ(body.substr(0, frame.size()), frame) << body;
  EXPECT_NE(body.find("<REC R1|running>\n"), std::string::npos) << body;
  EXPECT_NE(body.find("<REC R2|running>\n"), std::string::npos);

  EXPECT_TRUE(echoAnswers("X", port1));
  EXPECT_TRUE(echoAnswers("X", port2));
  std::vector<pid_t> pids = processesNamed(program);
  ASSERT_EQ(pids.size(), 2u);
  std::vector<std::string> cwds = {workingDirectoryOf(pids[0]), workingDirectoryOf(pids[1])};
  std::sort(cwds.begin(), cwds.end());
  EXPECT_EQ(cwds, (std::vector<std::string>{gw.drives() + "/d/work/R1", gw.drives() + "/d/work/R2"}));
  EXPECT_NE(readFile(gw.root() + "/log/R1.cfg").find("File = D:\\HalvornRoot\\log\\R1.log\n"), std::string::npos);
  EXPECT_NE(readFile(gw.root() + "/log/R2.cfg").find("File = D:\\HalvornRoot\\log\\R2.log\n"), std::string::npos);

  // A second restart replaces the servers: the old ones are stopped first.
  CgiResult again = request("restart");
  EXPECT_NE(settleStatusFills(again.body()).find("<REC R1|running>\n"), std::string::npos) << again.body();
  std::vector<pid_t> newPids = processesNamed(program);
  EXPECT_EQ(newPids.size(), 2u);
  for (pid_t pid : pids) EXPECT_EQ(std::count(newPids.begin(), newPids.end(), pid), 0);

  CgiResult stopped = request("stop");
  std::string stoppedPage = settleStatusFills(stopped.body());
  EXPECT_NE(stoppedPage.find("<HEADER_HTML>\n<h1>Stop servers</h1>\n<PRE>\nStopping " + program + "...\nStopping " +
                             program + "...\n</PRE>\n<p class=\"summary ok\">2 of 2 receivers stopped.</p>\n"
                             "<FOOTER_HTML>\n<HEADER_HTML_TOP>\n"),
            std::string::npos)
      << stoppedPage;
  EXPECT_NE(stoppedPage.find("<REC R1|down>\n"), std::string::npos);
  EXPECT_NE(stoppedPage.find("<REC R2|down>\n"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return processesNamed(program).empty(); }, 3000));
  EXPECT_FALSE(echoAnswers("X", port1));
}

}  // namespace
