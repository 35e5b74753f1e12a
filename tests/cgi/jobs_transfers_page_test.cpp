// jobs_transfers_page_test.cpp: the Transfers page over jobs on disk (as a
// worker leaves them, or as a killed one does), a job's page, requests that
// name no job, Cancel and Retry from another site, who started a job, and
// the bounded history.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "harness.h"

namespace {

class TransfersPage : public ::testing::Test {
 protected:
  GatewayFixture gw;
  void SetUp() override { gw.writeMarkerTemplate(); }
  std::string jobs() const { return gw.root() + "/work/jobs"; }

  // A job directory as a worker leaves it: a send of three images to STORE2.
  void writeJob(const std::string& id, const std::string& state, const std::string& log) const {
    const std::string dir = "drives/d/HalvornRoot/work/jobs/" + id + "/";
    gw.dir().write(dir + "job", "kind=send\nwhat=Send\ntarget=STORE2\nuser=\ncreated=2026-12-14 09:00:00\n"
                                "command=storescu\ntakes_files=no\n");
    gw.dir().write(dir + "plan", "series\tSeries 1 (1.2.3)\nimage\td:\\a\\I1.dcm\t1.1\nimage\td:\\a\\I2.dcm\t1.2\n"
                                 "image\td:\\a\\I3.dcm\t1.3\n");
    gw.dir().write(dir + "log", log);
    gw.dir().write(dir + "state", state);
    gw.dir().write(dir + "lock", "");
    gw.dir().write(dir + "output", "<p>Series send completed</p>\n");
  }
};

TEST_F(TransfersPage, ListsJobsNewestFirstAndAJobWhoseWorkerIsGoneAsInterrupted) {
  writeJob("20261214-090000-000-aaaaaa",
           "completed\nkind=send\ntotal=3\nsent=3\nfailed=0\nremaining=0\nstart=2026-12-14 09:00:00\n"
           "end=2026-12-14 09:00:05\n",
           "t\tsent\t0\t0\t1.1\td:\\a\\I1.dcm\t\nt\tsent\t0\t1\t1.2\td:\\a\\I2.dcm\t\n"
           "t\tsent\t0\t2\t1.3\td:\\a\\I3.dcm\t\n");
  // Says running, but nobody holds its lock: its worker is gone.
  writeJob("20261214-100000-000-bbbbbb",
           "running\nkind=send\ntotal=3\nsent=0\nfailed=0\nremaining=3\nstart=2026-12-14 10:00:00\n",
           "t\tsent\t0\t0\t1.1\td:\\a\\I1.dcm\t\nt\tfailed\t0\t1\t1.2\td:\\a\\I2.dcm\tCalled AE Title Not Recognized\n");
  std::string list = gw.get("kv1=transfers").body();
  size_t newer = list.find("20261214-100000-000-bbbbbb</a></td><td>send</td><td class=\"mono\">STORE2</td>"
                           "<td class=\"state interrupted\">interrupted</td><td>1</td><td>1</td><td>1</td>");
  size_t older = list.find("20261214-090000-000-aaaaaa</a></td><td>send</td><td class=\"mono\">STORE2</td>"
                           "<td class=\"state completed\">completed</td><td>3</td><td>0</td><td>0</td>");
  ASSERT_NE(newer, std::string::npos) << list;
  ASSERT_NE(older, std::string::npos) << list;
  EXPECT_LT(newer, older);

  // The job's page: the outcome first, the reason in the receiver's words,
  // each image's outcome, Retry failed offered.
  std::string page = gw.get("kv1=transfers&kv2=20261214-100000-000-bbbbbb").body();
  size_t outcome = page.find("<div class=\"summary failed\"><p>Send interrupted: 1 of 3 images sent to STORE2, 1 "
                             "failed, 1 remaining.</p>");
  ASSERT_NE(outcome, std::string::npos) << page;
  EXPECT_LT(outcome, page.find("<h2>Series</h2>"));
  EXPECT_NE(page.find("<li>1 not sent: Called AE Title Not Recognized</li>"), std::string::npos) << page;
  EXPECT_NE(page.find("d:\\a\\I2.dcm</span> failed: Called AE Title Not Recognized</li>"), std::string::npos);
  EXPECT_NE(page.find("d:\\a\\I3.dcm</span> not done</li>"), std::string::npos);
  EXPECT_NE(page.find("name=\"kv1\" value=\"jobretry\""), std::string::npos);
  EXPECT_EQ(page.find("name=\"kv1\" value=\"jobcancel\""), std::string::npos);
}

TEST_F(TransfersPage, RequestsThatNameNoJobChangeNothing) {
  for (const char* id : {"..%2F..%2Fetc", "20261214-100000-000-BBBBBB", "x", "20261214-100000-000-cccccc"}) {
    SCOPED_TRACE(id);
    for (const char* action : {"transfers", "jobretry", "jobcancel"}) {
      std::string body = gw.post(std::string("kv1=") + action + "&kv2=" + id).body();
      EXPECT_TRUE(body.find("is not the name of a transfer job") != std::string::npos ||
                  body.find("There is no transfer job") != std::string::npos)
          << body;
    }
  }
  EXPECT_FALSE(fileExists(jobs() + "/20261214-100000-000-cccccc"));
}

TEST_F(TransfersPage, CancelAndRetryFromAnotherSiteAreRefused) {
  writeJob("20261214-100000-000-bbbbbb", "failed\ntotal=3\nsent=1\nfailed=2\nremaining=0\n", "");
  for (const char* action : {"jobretry", "jobcancel"}) {
    std::string body =
        gw.post(std::string("kv1=") + action + "&kv2=20261214-100000-000-bbbbbb", "application/x-www-form-urlencoded",
                {{"HTTP_SEC_FETCH_SITE", "cross-site"}})
            .body();
    EXPECT_NE(body.find("Request refused"), std::string::npos) << body;
  }
  EXPECT_FALSE(fileExists(jobs() + "/20261214-100000-000-bbbbbb/retried"));
  EXPECT_FALSE(fileExists(jobs() + "/20261214-100000-000-bbbbbb/cancel"));
  // A job that is not running has nothing to cancel.
  EXPECT_NE(gw.post("kv1=jobcancel&kv2=20261214-100000-000-bbbbbb").body().find("is not running (failed)"),
            std::string::npos);
}

// A test-center run is a job too: it records who started it, and making it
// removes the jobs older than the history keeps.
TEST_F(TransfersPage, ANewJobRecordsWhoAndForgetsJobsPastTheHistory) {
  writeJob("20261001-090000-000-aaaaaa", "completed\ntotal=3\nsent=3\n", "");
  const time_t old = time(nullptr) - 40 * 24 * 3600;
  struct utimbuf times{old, old};
  utime((jobs() + "/20261001-090000-000-aaaaaa/state").c_str(), &times);
  gw.dir().write("drives/d/tc/case1/a.dcm", "x");
  gw.dir().write("bin/send", "#!/bin/sh\necho sent\n");
  chmod(gw.dir().file("bin/send").c_str(), 0755);
  gw.writeConf("testcenter_usecases.conf", "d:\\tc\\case1\n");
  gw.writeConf("Receivers.conf", "[R1]\nSendCommand=" + gw.dir().file("bin/send") + "\n");
  std::string run = gw.post("tc=Run&tuc_0=on&aet_0=on", "application/x-www-form-urlencoded",
                            {{"REMOTE_USER", "alice"}, {"QX_JOB_HISTORY_DAYS", "30"}})
                        .body();
  EXPECT_NE(run.find("Test center run completed: 1 of 1 sends succeeded."), std::string::npos) << run;
  std::vector<std::string> ids = listDirectory(jobs());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_NE(ids[0], "20261001-090000-000-aaaaaa");
  std::string list = gw.get("kv1=transfers").body();
  EXPECT_NE(list.find("<td>testcenter</td><td class=\"mono\">R1</td><td class=\"state completed\">completed</td>"
                      "<td>1</td><td>0</td><td>0</td><td>alice</td>"),
            std::string::npos)
      << list;
}

}  // namespace
