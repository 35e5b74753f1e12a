// testcenter_run_test.cpp: the test-center listing and runs with fake send
// commands (scripts that print what they were given): the order of sends,
// the output shown, aborted sends queued as jobs, receivers without a send
// command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace {

// page without the line naming the run's transfer job (its id differs from
// run to run): the lines of the run itself, as before the run was a job.
std::string withoutJobLine(std::string page) {
  // Only the first paragraph opening with the job class is taken; a page without one comes back
  // unchanged.
  size_t at = page.find("<p class=\"job\">");
  // The erase runs from the paragraph's tag through its closing "</p>\n", whose five characters
  // the +5 counts, so the line break after the job line goes as well.
  if (at != std::string::npos) page.erase(at, page.find("</p>\n", at) + 5 - at);
  return page;
}

// Each test gets its own gateway with a marker template, three .dcm files under two use-case
// folders, and two executable fake send scripts.
class TestCenterRunTest : public ::testing::Test {
 protected:
  // The page as its lines read; the progress markers are checked on their own.
  std::string runPage(const std::string& form, std::map<std::string, std::string> extra = {}) const {
    // Progress markers are stripped before the job line, so the text compared holds only the send
    // lines, the script output and the summary.
    return withoutJobLine(
        withoutProgressMarkers(gw.post(form, "application/x-www-form-urlencoded", std::move(extra)).body()));
  }
  void SetUp() override {
    // The two overrides print each use-case row (TC) and receiver row (AET) as index, value and
    // shade, so a listing can be compared as plain text.
    gw.writeMarkerTemplate({{"TABLE_TC", "<TC $key$|$value$|$color$>\n"},
                            {"TESTCENTER_SELECTION_CHECKBOX", "<AET $key$|$value$|$color$>\n"}});
    // case1 holds two files and case2 one, so the send script lists a.dcm and b.dcm for case1 and
    // c.dcm alone for case2.
    gw.dir().write("drives/d/tc/case1/a.dcm", "x");
    gw.dir().write("drives/d/tc/case1/b.dcm", "x");
    gw.dir().write("drives/d/tc/case2/c.dcm", "x");
    // Prints its first argument and the base names of the files it got.
    writeScript("send", "#!/bin/sh\necho \"to $1:\"\nshift\nfor f in \"$@\"; do echo \"${f##*/}\"; done\n");
    // Fails the way DCMTK's storescu does when the receiver drops the link.
    writeScript("abortsend", "#!/bin/sh\necho \"I: Requesting Association\"\n"
                             "echo \"E: Store Failed, file: x:\" >&2\n"
                             "echo \"E: 0006:0317 Peer aborted Association (or never connected)\" >&2\n");
  }
  // The gateway runs these files as commands, so each needs the 0755 mode as well as its text.
  void writeScript(const std::string& name, const std::string& text) {
    gw.dir().write("bin/" + name, text);
    chmod(gw.dir().file("bin/" + name).c_str(), 0755);
  }
  std::string script(const std::string& name) const { return gw.dir().file("bin/" + name); }
  // Runs that queue nothing expect this directory not to exist at all.
  std::string queueDir() const { return gw.root() + "/Queue"; }
  GatewayFixture gw;
};

// Lines starting with '#', '|' or '!' are skipped and take no number, so case2 is use case 1, not
// 4; case1 keeps its trailing spaces. Receivers are numbered 0, 1, 2 in file order whether or not
// they have a SendCommand, and the shade falls on rows 0 and 2.
TEST_F(TestCenterRunTest, ListingNumbersUseCasesPastCommentsAndListsReceivers) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1  \n# comment\n|bar\n!bang\nd:\\tc\\case2\n");
  gw.writeConf("receivers.conf", "[R1]\nSendCommand=x\n[R2]\n[R3]\n");
  CgiResult r = gw.get("kv1=tc");
  EXPECT_EQ(r.body(),
            "<HEADER_HTML>\n<TESTCENTER>\n<TABLE_TC_HEADER>\n"
            "<TC 0|d:\\tc\\case1  \n| bgColor=#e8f3ff>\n<TC 1|d:\\tc\\case2\n|>\n<TABLE_FOOTER>\n"
            "<TESTCENTER_SELECTION>\n<AET 0|R1| bgColor=#e8f3ff>\n<AET 1|R2|>\n<AET 2|R3| bgColor=#e8f3ff>\n"
            "<TABLE_FOOTER>\n<TESTCENTER_FINI>\n<FOOTER_HTML>\n");
}

// Without the use-case file the listing prints the "Can't open" line between its frame markers,
// and Run prints only that line inside the page frame.
TEST_F(TestCenterRunTest, MissingUseCaseFileIsReported) {
  CgiResult listing = gw.get("kv1=tc");
  EXPECT_EQ(listing.body(), "<HEADER_HTML>\n<TESTCENTER>\nCan't open 'd:\\HalvornRoot\\conf\\testcenter_usecases.conf'\n"
                            "<TESTCENTER_FINI>\n<FOOTER_HTML>\n");
  CgiResult run = gw.post("tc=Run&tuc_0=on&aet_0=on");
  EXPECT_EQ(run.body(), "<HEADER_HTML>\nCan't open 'd:\\HalvornRoot\\conf\\testcenter_usecases.conf'\n<FOOTER_HTML>\n");
}

// Ticking tuc_0, tuc_1 and aet_0, aet_2 gives 2 use cases × 2 receivers = 4 sends, with R2 left
// out; use cases form the outer loop, so both sends of case1 come before those of case2.
TEST_F(TestCenterRunTest, TwoUseCasesToTwoReceiversRunFourSendsInOrder) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1   \n# not a use case\nd:\\tc\\case2\n");
  gw.writeConf("Receivers.conf", "[R1]\nSendCommand=" + script("send") + " R1\n[R2]\nSendCommand=" + script("send") +
                                     " R2\n[R3]\nSendCommand=" + script("send") + " R3\n");
  CgiResult r = gw.post("tc=Run&tuc_0=on&tuc_1=on&aet_0=on&aet_2=on");
  std::string s = script("send");
  // A marker before the first send and after each, counting the four.
  std::string markers;
  // Each marker is kept up to, but not including, its closing '>', one per line.
  for (size_t at = r.body().find("<span class=\"progress\""); at != std::string::npos;
       at = r.body().find("<span class=\"progress\"", at + 1))
    markers += r.body().substr(at, r.body().find('>', at) - at) + "\n";
  std::string expectedMarkers;
  // Five markers are expected: data-done="0" before the first send, then 1 to 4 after each send,
  // all with data-total="4".
  for (int done = 0; done <= 4; ++done)
    expectedMarkers += "<span class=\"progress\" data-done=\"" + std::to_string(done) +
                       "\" data-total=\"4\" data-unit=\"send\" hidden\n";
  EXPECT_EQ(markers, expectedMarkers);
  EXPECT_EQ(withoutJobLine(withoutProgressMarkers(r.body())), "<HEADER_HTML>\n"
                      "Send d:\\tc\\case1 to " + s + " R1<br>\nto R1:\n<br>a.dcm\n<br>b.dcm\n<br>"
                      "Send d:\\tc\\case1 to " + s + " R3<br>\nto R3:\n<br>a.dcm\n<br>b.dcm\n<br>"
                      "Send d:\\tc\\case2 to " + s + " R1<br>\nto R1:\n<br>c.dcm\n<br>"
                      "Send d:\\tc\\case2 to " + s + " R3<br>\nto R3:\n<br>c.dcm\n<br>"
                      "<p class=\"summary ok\">Test center run completed: 4 of 4 sends succeeded.</p>\n"
                      "<FOOTER_HTML>\n");
  // With every send succeeding, no queue directory is made.
  EXPECT_FALSE(fileExists(queueDir()));
}

TEST_F(TestCenterRunTest, SecondUseCaseAloneAndNoReceiverTicked) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1\n#x\nd:\\tc\\case2\n");
  gw.writeConf("Receivers.conf", "[R1]\nSendCommand=" + script("send") + " R1\n");
  // The trace switch adds configuration and command lines to the output; the cleaned text is
  // wrapped in a CgiResult again so body() can be used on it.
  CgiResult one{withoutJobLine(withoutProgressMarkers(gw.post("tc=Run&tuc_1=on&aet_0=on", "application/x-www-form-urlencoded",
                                                {{"QUORIN_TRACE", "1"}}).output)),
                 0};
  EXPECT_NE(one.body().find("  0 - name=SendCommand, value=" + script("send") + " R1\nSend d:\\tc\\case2 to "),
            std::string::npos)
      << one.body();
  // The command run is the SendCommand followed by the use-case folder with "\*" appended.
  EXPECT_NE(one.body().find("system_command " + script("send") + " R1 d:\\tc\\case2\\*<br>\n"), std::string::npos);
  EXPECT_EQ(one.body().find("case1"), std::string::npos);
  // No receiver, or no use case, ticked: nothing runs, and the page says
  // what to tick.
  for (const char* form : {"tc=Run&tuc_0=on&tuc_1=on", "tc=Run&aet_0=on"}) {
    // An empty receiver list or an empty use-case list gives the same message and runs nothing.
    EXPECT_EQ(gw.post(form).body(),
              "<HEADER_HTML>\n<p class=\"message\">Nothing to run: tick at least one use case and one receiver on "
              "the Test center page, then press Run again.</p>\n<FOOTER_HTML>\n")
        << form;
  }
}

// BAD's script prints a storescu-style abort; its send is queued as a job, and GOOD's send still
// runs after it.
TEST_F(TestCenterRunTest, AbortedSendWritesOneQueueJobWithTheCommandLine) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1\n");
  gw.writeConf("Receivers.conf",
               "[BAD]\nSendCommand=" + script("abortsend") + "\n[GOOD]\nSendCommand=" + script("send") + " G\n");
  std::string page = runPage("tc=Run&tuc_0=on&aet_0=on&aet_1=on");
  // The script's error lines are shown, then the red queue notice directly before the next "Send"
  // line.
  EXPECT_NE(page.find("E: 0006:0317 Peer aborted Association (or never connected)\n<br>"
                          "<font color=red>Added job to queue</font><br>Send d:\\tc\\case1 to "),
            std::string::npos)
      << page;
  // The summary counts 1 of 2 sends as succeeded, 1 as failed and 1 as queued, and its list gives
  // the abort as the reason.
  EXPECT_NE(page.find("<div class=\"summary failed\"><p>Test center run finished with failures: 1 of 2 sends "
                      "succeeded, 1 failed, 1 queued for a retry:</p>\n<ul class=\"failures\">\n<li>d:\\tc\\case1 to "
                      "BAD: the receiver aborted the association</li>\n</ul></div>\n<FOOTER_HTML>\n"),
            std::string::npos)
      << page;
  // The queue directory is made when missing; one job, for the aborted send.
  std::vector<std::string> jobs = listDirectory(queueDir());
  // Only the aborted send is queued; the successful send to GOOD adds no job.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].rfind("02_CJ_", 0), 0u);
  // A job name is "02_CJ_" followed by date_time_milliseconds, so it has the length of this sample
  // name.
  EXPECT_EQ(jobs[0].size(), std::string("02_CJ_20240101_120000_000").size());
  // The job file holds the full command line: the script and the folder with "\*".
  EXPECT_EQ(readFile(queueDir() + "/" + jobs[0]), script("abortsend") + " d:\\tc\\case1\\*");
}

// A new job whose name is taken must get a name of its own rather than replace the old file.
TEST_F(TestCenterRunTest, QueueJobsAreNeverOverwritten) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1\n");
  gw.writeConf("Receivers.conf", "[BAD]\nSendCommand=" + script("abortsend") + "\n");
  // Every job name of the next seconds is taken already.
  std::filesystem::create_directories(queueDir());
  time_t now = time(nullptr);
  // Ten seconds, from one second before now to eight after, each with all 1000 millisecond names:
  // 10000 files, so any stamp the run can take is already used.
  for (time_t t = now - 1; t <= now + 8; ++t) {
    struct tm local;
    localtime_r(&t, &local);
    char stamp[32];
    // The stamp uses the same date_time form as the job names.
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    for (int ms = 0; ms < 1000; ++ms) {
      char name[64];
      snprintf(name, sizeof name, "02_CJ_%s_%03d", stamp, ms);
      std::ofstream(queueDir() + "/" + name) << "old";
    }
  }
  size_t before = listDirectory(queueDir()).size();
  CgiResult r = gw.post("tc=Run&tuc_0=on&aet_0=on");
  EXPECT_NE(r.body().find("<font color=red>Added job to queue</font><br>"), std::string::npos) << r.body();
  std::vector<std::string> jobs = listDirectory(queueDir());
  // Exactly one file is added, so no existing job was written over.
  ASSERT_EQ(jobs.size(), before + 1);
  int newJobs = 0;
  for (const auto& job : jobs) {
    std::string text = readFile(queueDir() + "/" + job);
    // Old jobs still read "old"; only the new one has other text.
    if (text == "old") continue;
    ++newJobs;
    // The new name is a taken name with "_1" appended.
    EXPECT_EQ(job.substr(job.size() - 2), "_1");
    EXPECT_EQ(text, script("abortsend") + " d:\\tc\\case1\\*");
  }
  EXPECT_EQ(newJobs, 1);
}

TEST_F(TestCenterRunTest, UncreatableQueueJobIsReported) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1\n");
  gw.writeConf("Receivers.conf", "[BAD]\nSendCommand=" + script("abortsend") + "\n");
  // A plain file where the queue directory belongs makes the job file impossible to create.
  gw.dir().write("drives/d/HalvornRoot/Queue", "a file where the directory should be");
  CgiResult r = gw.post("tc=Run&tuc_0=on&aet_0=on");
  // The report names the Windows path of the job file, and "Added job" never appears.
  EXPECT_NE(r.body().find("<font color=red>Could not add job to queue: cannot create D:\\HalvornRoot\\Queue\\02_CJ_"),
            std::string::npos)
      << r.body();
  EXPECT_EQ(r.body().find("Added job"), std::string::npos);
}

// A receiver with no SendCommand key, or one with an empty value, is skipped with a line of its
// own and still counts as a failed send: 4 ticked, 2 run, 2 failed.
TEST_F(TestCenterRunTest, ReceiverWithoutSendCommandIsSkippedAndOutputIsEscaped) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case2\n");
  writeScript("markup", "#!/bin/sh\necho '<b>bold</b> & done'\n");
  gw.writeConf("Receivers.conf", "[FIRST]\nSendCommand=" + script("markup") + "\n[NOCMD]\nCommand=x\n[EMPTY]\n"
                                 "SendCommand=\n[LAST]\nSendCommand=" + script("send") + " L\n");
  // The markup script's '<', '>' and '&' reach the page escaped.
  EXPECT_EQ(runPage("tc=Run&tuc_0=on&aet_0=on&aet_1=on&aet_2=on&aet_3=on"), "<HEADER_HTML>\n"
                      "Send d:\\tc\\case2 to " + script("markup") + "<br>\n&lt;b&gt;bold&lt;/b&gt; &amp; done\n<br>"
                      "Receiver NOCMD has no SendCommand; d:\\tc\\case2 not sent to it<br>\n"
                      "Receiver EMPTY has no SendCommand; d:\\tc\\case2 not sent to it<br>\n"
                      "Send d:\\tc\\case2 to " + script("send") + " L<br>\nto L:\n<br>c.dcm\n<br>"
                      "<div class=\"summary failed\"><p>Test center run finished with failures: 2 of 4 sends "
                      "succeeded, 2 failed:</p>\n<ul class=\"failures\">\n"
                      "<li>d:\\tc\\case2 to NOCMD: the receiver has no SendCommand</li>\n"
                      "<li>d:\\tc\\case2 to EMPTY: the receiver has no SendCommand</li>\n</ul></div>\n"
                      "<FOOTER_HTML>\n");
}

// A command that is not found prints the popen error with the full command line, with no output
// lines after it, and counts as a failed send that could not be started.
TEST_F(TestCenterRunTest, CommandThatCannotStartIsReported) {
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case2\n");
  gw.writeConf("Receivers.conf", "[X]\nSendCommand=qxno-such-program-here\n");
  EXPECT_EQ(runPage("tc=Run&tuc_0=on&aet_0=on"),
            "<HEADER_HTML>\nSend d:\\tc\\case2 to qxno-such-program-here<br>\n"
            "popen error of command qxno-such-program-here d:\\tc\\case2\\*\n"
            "<div class=\"summary failed\"><p>Test center run finished with failures: 0 of 1 sends succeeded, 1 "
            "failed:</p>\n<ul class=\"failures\">\n<li>d:\\tc\\case2 to X: the send command could not be "
            "started</li>\n</ul></div>\n<FOOTER_HTML>\n");
}

}  // namespace
