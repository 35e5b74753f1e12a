// testcenter_calls_test.cpp: the command lines of a test-center send: a use
// case with more files than one argument vector holds goes out in several
// calls, and command lines reach the queue without quotes of our own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

class TestCenterCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate();
    // Notes how many files each call got, one line per call.
    writeScript("countsend", "#!/bin/sh\necho \"$#\" >> '" + gw.dir().file("calls") + "'\necho sent $#\n");
    // Prints the base names it got, then fails as storescu does when the
    // receiver drops the link.
    writeScript("abortsend", "#!/bin/sh\nfor f in \"$@\"; do echo \"got ${f##*/}\"; done\n"
                             "echo \"E: 0006:0317 Peer aborted Association (or never connected)\"\nexit 1\n");
  }
  void writeScript(const std::string& name, const std::string& text) const {
    gw.dir().write("bin/" + name, text);
    chmod(gw.dir().file("bin/" + name).c_str(), 0755);
  }
  std::string script(const std::string& name) const { return gw.dir().file("bin/" + name); }
  std::string queueDir() const { return gw.root() + "/Queue"; }
  std::string runPage(std::map<std::string, std::string> extra = {}) const {
    return withoutProgressMarkers(
        gw.post("tc=Run&tuc_0=on&aet_0=on", "application/x-www-form-urlencoded", std::move(extra)).body());
  }
  GatewayFixture gw;
};

// More file names than the system's argument space takes: the use case goes
// out in as many calls as needed and every file in exactly one of them.
TEST_F(TestCenterCallsTest, UseCaseLargerThanOneCommandLineIsSentInSeveralCalls) {
  const std::string folder = gw.drives() + "/d/tc/big";
  std::filesystem::create_directories(folder);
  const std::string longName(200, 'n');
  const size_t perFile = folder.size() + 1 + longName.size() + 6 + 1 + sizeof(char*);
  const size_t files = static_cast<size_t>(sysconf(_SC_ARG_MAX)) / perFile + 100;
  for (size_t i = 0; i < files; ++i) std::ofstream(folder + "/" + longName + std::to_string(100000 + i));
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\big\n");
  gw.writeConf("Receivers.conf", "[R]\nSendCommand=" + script("countsend") + "\n");
  std::string page = runPage();
  EXPECT_EQ(page.find("popen error"), std::string::npos) << page.substr(0, 2000);
  std::istringstream counts(readFile(gw.dir().file("calls")));
  size_t calls = 0, sent = 0, count = 0;
  while (counts >> count) {
    ++calls;
    sent += count;
  }
  EXPECT_GE(calls, 2u);
  EXPECT_EQ(sent, files);
  EXPECT_NE(page.find("d:\\tc\\big holds " + std::to_string(files) + " files, more than one command line takes: "
                      "sent in " + std::to_string(calls) + " calls<br>\n"),
            std::string::npos);
  EXPECT_NE(page.find("Test center run completed: 1 of 1 sends succeeded."), std::string::npos);
}

// Each call of a split use case that the receiver aborted is its own queue
// job, naming its own files; together they name every file once.
TEST_F(TestCenterCallsTest, EachAbortedCallIsQueuedWithItsOwnFiles) {
  for (const char* name : {"a.dcm", "b.dcm", "c.dcm", "d.dcm", "e.dcm"}) gw.dir().write(std::string("drives/d/tc/five/") + name, "x");
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\five\n");
  gw.writeConf("Receivers.conf", "[R]\nSendCommand=" + script("abortsend") + "\n");
  // Room for two of these file arguments per call.
  std::string oneArgument = gw.drives() + "/d/tc/five/a.dcm";
  std::string space = std::to_string(2 * (oneArgument.size() + 1 + sizeof(char*)));
  std::string page = runPage({{"QX_SEND_ARGUMENT_SPACE", space}});
  EXPECT_EQ(countOf(page, "Added job to queue"), 3u) << page;
  std::vector<std::string> jobs = listDirectory(queueDir());
  ASSERT_EQ(jobs.size(), 3u);
  std::multiset<std::string> named;
  for (const std::string& job : jobs) {
    std::string text = readFile(queueDir() + "/" + job);
    ASSERT_EQ(text.rfind(script("abortsend") + " d:\\tc\\five\\", 0), 0u) << text;
    std::istringstream words(text.substr(script("abortsend").size()));
    for (std::string word; words >> word;) named.insert(word);
  }
  EXPECT_EQ(named, (std::multiset<std::string>{"d:\\tc\\five\\a.dcm", "d:\\tc\\five\\b.dcm", "d:\\tc\\five\\c.dcm",
                                               "d:\\tc\\five\\d.dcm", "d:\\tc\\five\\e.dcm"}));
  // The queue page reads them back as jobs it can retry.
  std::string queue = gw.get("kv1=queue").body();
  EXPECT_EQ(queue.find("(unreadable)"), std::string::npos);
  EXPECT_EQ(countOf(queue, "value=\"queueretry\""), 3u);
}

// The command line of a use case is written as the gateway's tools write it,
// without quotes, also when the path holds a blank; the files still reach
// the send command whole.
TEST_F(TestCenterCallsTest, UseCaseWithABlankIsQueuedWithoutQuotes) {
  gw.dir().write("drives/d/tc/my case/one.dcm", "x");
  gw.dir().write("drives/d/tc/my case/two.dcm", "x");
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\my case\n");
  gw.writeConf("Receivers.conf", "[R]\nSendCommand=" + script("abortsend") + "\n");
  std::string page = runPage({{"QUORIN_TRACE", "1"}});
  EXPECT_NE(page.find("system_command " + script("abortsend") + " d:\\tc\\my case\\*<br>\n"), std::string::npos)
      << page;
  EXPECT_NE(page.find("got one.dcm\n<br>got two.dcm\n<br>"), std::string::npos) << page;
  std::vector<std::string> jobs = listDirectory(queueDir());
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(readFile(queueDir() + "/" + jobs[0]), script("abortsend") + " d:\\tc\\my case\\*");
}

}  // namespace
