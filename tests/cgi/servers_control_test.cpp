// servers_control_test.cpp: "stop" and "restart" against receivers files
// whose servers are harmless commands (touch): the progress block, log
// configurations, working directories, the server trace and the refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness.h"

namespace {

// Waits until path exists (a detached start returns before its program
// has done anything); false after a few seconds.
bool waitForFile(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    if (fileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ServersControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate();
    std::filesystem::create_directories(gw.drives() + "/d/work");
    gw.writeConf("logfile.conf", "[[LOGFILE]]\nfile=$logfile$.log\nlevel=INFO\n");
  }
  // A name no process of this machine carries: taskkill must end nothing.
  std::string unusedName() const { return "qxnone" + std::to_string(getpid()); }
  GatewayFixture gw;
};

TEST_F(ServersControlTest, RestartWritesLogConfigurationAndStartsInWorkingDirectories) {
  gw.writeConf("Receivers.conf",
               "[A]\nWorkingDirectory=d:\\work\\A\nLogFile=A&B\nCommand=touch first.txt\nProcessName=" +
                   unusedName() + "\n[B]\nCommand=touch second.txt\n");
  CgiResult r = gw.get("kv1=restart");
  EXPECT_EQ(r.exitStatus, 1);
  std::string expected = "<HEADER_HTML>\n<PRE>\nStopping " + unusedName() +
                         "...\nStopping ...\n</PRE>\n<PRE>\nStarting touch first.txt\n"
                         "Starting touch second.txt\n</PRE>\n<FOOTER_HTML>\n<HEADER_HTML_TOP>\n";
  EXPECT_EQ(r.body().substr(0, expected.size()), expected) << r.body();
  // The home page with live checks follows the control frame.
  EXPECT_NE(r.body().find("<RECEIVERS>"), std::string::npos);
  // The log configuration is not HTML: the value goes in unescaped.
  EXPECT_EQ(readFile(gw.root() + "/log/A&B.cfg"), "file=D:\\HalvornRoot\\log\\A&B.log\nlevel=INFO\n");
  EXPECT_EQ(listDirectory(gw.root() + "/log"), std::vector<std::string>{"A&B.cfg"});
  // The second server has no working directory: it starts in the first's.
  EXPECT_TRUE(waitForFile(gw.drives() + "/d/work/A/first.txt"));
  EXPECT_TRUE(waitForFile(gw.drives() + "/d/work/A/second.txt"));
}

TEST_F(ServersControlTest, ServerTraceFollowsQxTrace) {
  gw.writeConf("Receivers.conf", "[S1]\nCommand=true\nProcessName=" + unusedName() + "\n");
  CgiResult traced = gw.get("kv1=stop", {{"QX_TRACE", "1"}});
  EXPECT_NE(traced.body().find("<PRE>\n0 - mydb.section=S1, num_items=2\n  0 - name=Command, value=true\n"
                               "  1 - name=ProcessName, value=" +
                               unusedName() + "\nStopping " + unusedName() + "...\n</PRE>\n"),
            std::string::npos)
      << traced.body();
  CgiResult plain = gw.get("kv1=stop");
  EXPECT_EQ(plain.body().find("mydb.section"), std::string::npos);
  EXPECT_NE(plain.body().find("<PRE>\nStopping " + unusedName() + "...\n</PRE>\n<FOOTER_HTML>\n"), std::string::npos);
}

TEST_F(ServersControlTest, MissingLogTemplateEndsTheStartAtTheFirstLoggedServer) {
  std::filesystem::remove(gw.conf("logfile.conf"));
  gw.writeConf("Receivers.conf",
               "[A]\nCommand=touch a.txt\nWorkingDirectory=d:\\work\\A\n[B]\nLogFile=B\nCommand=touch b.txt\n"
               "[C]\nCommand=touch c.txt\n");
  CgiResult r = gw.get("kv1=restart");
  EXPECT_NE(r.body().find("<PRE>\nStarting touch a.txt\nQX_StartServers>>Error opening config file "
                          "D:\\HalvornRoot\\conf\\logfile.conf\n<FOOTER_HTML>\n"),
            std::string::npos)
      << r.body();
  EXPECT_TRUE(waitForFile(gw.drives() + "/d/work/A/a.txt"));
  EXPECT_FALSE(fileExists(gw.drives() + "/d/work/A/c.txt"));
}

TEST_F(ServersControlTest, UnwritableLogConfigurationIsReportedAndLeavesNoFile) {
  std::filesystem::remove_all(gw.root() + "/log");
  gw.writeConf("Receivers.conf", "[A]\nLogFile=A\nCommand=touch a.txt\n");
  CgiResult r = gw.get("kv1=restart");
  EXPECT_NE(r.body().find("QX_StartServers>>Error opening config file D:\\HalvornRoot\\log\\A.cfg\n"),
            std::string::npos)
      << r.body();
  EXPECT_EQ(r.body().find("Starting"), std::string::npos);
}

TEST_F(ServersControlTest, UnsoundValuesAreRefusedWithALine) {
  gw.writeConf("Receivers.conf", "[LONG]\nCommand=touch " + std::string(600, 'x') +
                                     "\n[PATHLOG]\nLogFile=..\\..\\conf\\evil\nCommand=true\n[OK]\nCommand=true\n");
  CgiResult r = gw.get("kv1=restart");
  EXPECT_NE(r.body().find("Server of section LONG not started: its command is longer than 511 characters\n"),
            std::string::npos)
      << r.body();
  EXPECT_NE(r.body().find("Server of section PATHLOG not started: its log name is not a plain file name\n"),
            std::string::npos);
  EXPECT_NE(r.body().find("Starting true\n</PRE>\n"), std::string::npos);
  EXPECT_FALSE(fileExists(gw.conf("evil.cfg")));
}

TEST_F(ServersControlTest, MissingReceiversFileGivesAnEmptyBlock) {
  CgiResult r = gw.get("kv1=stop");
  EXPECT_NE(r.body().find("<HEADER_HTML>\n<PRE>\n</PRE>\n<FOOTER_HTML>\n"), std::string::npos) << r.body();
}

}  // namespace
