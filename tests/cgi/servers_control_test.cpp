// servers_control_test.cpp: "stop" and "restart" against receivers files
// whose servers are harmless commands (touch): the progress block, log
// configurations, working directories, the server trace and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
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
  // The page's heading first, its outcome last: touch ends at once, so no
  // receiver runs after the pause.
  std::string expected = "<HEADER_HTML>\n<h1>Restart servers</h1>\n<PRE>\nStopping " + unusedName() +
                         "...\nStopping ...\n</PRE>\n<PRE>\nStarting touch first.txt\n"
                         "Starting touch second.txt\n</PRE>\n<p class=\"summary failed\">0 of 2 receivers running "
                         "again.</p>\n<FOOTER_HTML>\n<HEADER_HTML_TOP>\n";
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
  EXPECT_NE(plain.body().find("<PRE>\nStopping " + unusedName() + "...\n</PRE>\n<p class=\"summary ok\">0 of 1 "
                              "receiver stopped; 1 was not running.</p>\n<FOOTER_HTML>\n"),
            std::string::npos)
      << plain.body();
}

TEST_F(ServersControlTest, MissingLogTemplateEndsTheStartAtTheFirstLoggedServer) {
  std::filesystem::remove(gw.conf("logfile.conf"));
  gw.writeConf("Receivers.conf",
               "[A]\nCommand=touch a.txt\nWorkingDirectory=d:\\work\\A\n[B]\nLogFile=B\nCommand=touch b.txt\n"
               "[C]\nCommand=touch c.txt\n");
  CgiResult r = gw.get("kv1=restart");
  EXPECT_NE(r.body().find("<PRE>\nStarting touch a.txt\nQX_StartServers>>Error opening config file "
                          "D:\\HalvornRoot\\conf\\logfile.conf\n</PRE>\n<p class=\"summary failed\">0 of 3 receivers "
                          "running again; the start ended early (see above).</p>\n<FOOTER_HTML>\n"),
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
  EXPECT_NE(r.body().find("D:\\HalvornRoot\\log (the directory must be writable)"), std::string::npos) << r.body();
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
  EXPECT_NE(r.body().find("<HEADER_HTML>\n<h1>Stop servers</h1>\n<PRE>\n</PRE>\n<p class=\"summary failed\">The "
                          "receivers file lists no receivers: nothing was stopped.</p>\n<FOOTER_HTML>\n"),
            std::string::npos)
      << r.body();
}

// A stand-in taskkill that only notes its arguments, one call per line.
class RecordedStopTest : public ServersControlTest {
 protected:
  void SetUp() override {
    ServersControlTest::SetUp();
    gw.dir().write("fakebin/taskkill", "#!/bin/sh\necho \"$*\" >> '" + record() + "'\n");
    std::filesystem::permissions(gw.dir().file("fakebin/taskkill"), std::filesystem::perms::owner_all);
  }
  std::string record() const { return gw.dir().file("taskkill.calls"); }
  std::map<std::string, std::string> fakePath() const {
    return {{"PATH", gw.dir().file("fakebin") + ":/usr/bin:/bin"}};
  }
};

// A receiver that "restart" would refuse to start again is not stopped by it
// either (it would stay down); "stop" still stops it.
TEST_F(RecordedStopTest, RestartLeavesAReceiverItCannotStartRunning) {
  gw.writeConf("Receivers.conf",
               "[BADLOG]\nLogFile=a\\b\nCommand=true\nProcessName=qxbadlog\n"
               "[LONGDIR]\nWorkingDirectory=d:\\" + std::string(300, 'w') + "\nCommand=true\nProcessName=qxlongdir\n"
               "[LONGCMD]\nCommand=true " + std::string(600, 'c') + "\nProcessName=qxlongcmd\n"
               "[GOOD]\nCommand=true\nProcessName=qxgood\n");
  CgiResult restart = gw.get("kv1=restart", fakePath());
  EXPECT_EQ(readFile(record()), "/F /IM qxgood.exe\n");
  for (const char* line : {"Server of section BADLOG not stopped, since it could not be started again: its log name "
                           "is not a plain file name\n",
                           "Server of section LONGDIR not stopped, since it could not be started again: its working "
                           "directory is longer than 255 characters\n",
                           "Server of section LONGCMD not stopped, since it could not be started again: its command "
                           "is longer than 511 characters\n",
                           "Stopping qxgood...\n", "Starting true\n"})
    EXPECT_NE(restart.body().find(line), std::string::npos) << line << restart.body();

  std::filesystem::remove(record());
  gw.get("kv1=stop", fakePath());
  EXPECT_EQ(readFile(record()),
            "/F /IM qxbadlog.exe\n/F /IM qxlongdir.exe\n/F /IM qxlongcmd.exe\n/F /IM qxgood.exe\n");
}

// The template trace (flag 4) is for pages: the log configuration, written
// from a template section too, stays free of it.
TEST_F(ServersControlTest, TemplateTraceNeverEntersALogConfiguration) {
  gw.writeConf("Receivers.conf", "[A]\nLogFile=A\nCommand=true\nProcessName=" + unusedName() + "\n");
  CgiResult r = gw.get("kv1=restart", {{"QUORIN_TRACE", "4"}});
  EXPECT_NE(r.body().find("<!-- nv_TransferSection"), std::string::npos) << "the page carries the trace";
  EXPECT_EQ(readFile(gw.root() + "/log/A.cfg"), "file=D:\\HalvornRoot\\log\\A.log\nlevel=INFO\n");
}

// A log configuration replaces what stands under its name as a whole: a
// link planted there is replaced, never written through, and the file keeps
// the mode it had; nothing temporary is left.
TEST_F(ServersControlTest, LogConfigurationReplacesALinkAndKeepsTheMode) {
  gw.dir().write("outside.txt", "untouched\n");
  std::filesystem::create_directories(gw.root() + "/log");
  std::filesystem::create_symlink(gw.dir().file("outside.txt"), gw.root() + "/log/L.cfg");
  gw.writeConf("Receivers.conf", "[L]\nLogFile=L\nCommand=true\nProcessName=" + unusedName() +
                                     "\n[M]\nLogFile=M\nCommand=true\nProcessName=" + unusedName() + "\n");
  gw.dir().write("drives/d/HalvornRoot/log/M.cfg", "old\n");
  chmod((gw.root() + "/log/M.cfg").c_str(), 0600);
  gw.get("kv1=restart");
  EXPECT_EQ(readFile(gw.dir().file("outside.txt")), "untouched\n");
  EXPECT_FALSE(std::filesystem::is_symlink(gw.root() + "/log/L.cfg"));
  EXPECT_EQ(readFile(gw.root() + "/log/L.cfg"), "file=D:\\HalvornRoot\\log\\L.log\nlevel=INFO\n");
  struct stat st {};
  ASSERT_EQ(stat((gw.root() + "/log/M.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(listDirectory(gw.root() + "/log"), (std::vector<std::string>{"L.cfg", "M.cfg"}));
}

}  // namespace
