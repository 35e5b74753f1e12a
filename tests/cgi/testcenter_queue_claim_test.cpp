// testcenter_queue_claim_test.cpp: Retry and Delete take a job out of the
// queue directory before they act on it, so that the gateway's own queue
// never runs it at the same time; a failed Retry puts it back. Delete asks
// first.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness.h"

namespace {

constexpr const char* kJob = "02_CJ_20261214_101500_321";

class QueueClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { gw.writeMarkerTemplate(); }
  std::string queue() const { return gw.root() + "/Queue"; }
  std::string claimed() const { return gw.root() + "/Queue.claimed"; }
  // A send command that notes what the queue directory holds while it runs
  // and then ends with exitStatus.
  void writeJobWithSender(int exitStatus) const {
    gw.dir().write("bin/sender", "#!/bin/sh\nls '" + queue() + "' > '" + gw.dir().file("seen") + "'\nexit " +
                                     std::to_string(exitStatus) + "\n");
    chmod(gw.dir().file("bin/sender").c_str(), 0755);
    gw.dir().write(std::string("drives/d/HalvornRoot/Queue/") + kJob, gw.dir().file("bin/sender") + " x");
    // Retry runs only a receiver's send program.
    gw.writeConf("Receivers.conf", "[STORE1]\nSendCommand=" + gw.dir().file("bin/sender") + " -aec STORE1\n");
  }
  GatewayFixture gw;
};

TEST_F(QueueClaimTest, FailedRetryRunsTheJobOutsideTheQueueAndPutsItBack) {
  writeJobWithSender(1);
  gw.dir().write("drives/d/HalvornRoot/Queue/02_CJ_20261214_101500_999", "other job");
  std::string page = gw.post(std::string("kv1=queueretry&kv2=") + kJob).body();
  EXPECT_EQ(readFile(gw.dir().file("seen")), "02_CJ_20261214_101500_999\n") << "the job was still in the queue";
  EXPECT_NE(page.find(std::string("Job ") + kJob + " kept in the queue: the command ended with exit status 1."),
            std::string::npos)
      << page;
  EXPECT_EQ(readFile(queue() + "/" + kJob), gw.dir().file("bin/sender") + " x");
  EXPECT_TRUE(listDirectory(claimed()).empty());
}

TEST_F(QueueClaimTest, SucceededRetryLeavesTheJobNowhere) {
  writeJobWithSender(0);
  std::string page = gw.post(std::string("kv1=queueretry&kv2=") + kJob).body();
  EXPECT_EQ(readFile(gw.dir().file("seen")), "");
  EXPECT_NE(page.find(std::string("<p>Job ") + kJob + " sent and removed from the queue.</p>"), std::string::npos)
      << page;
  EXPECT_TRUE(listDirectory(queue()).empty());
  EXPECT_TRUE(listDirectory(claimed()).empty());
}

TEST_F(QueueClaimTest, DeleteAsksFirstAndIsNotTheMainButton) {
  writeJobWithSender(0);
  std::string list = gw.get("kv1=queue").body();
  EXPECT_NE(list.find(std::string("class=\"secondary small\" aria-label=\"Delete ") + kJob + "\">Delete</button>"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find("<p class=\"lead\">1 job.</p>"), std::string::npos) << list;
  std::string question = gw.post(std::string("kv1=queuedelete&kv2=") + kJob).body();
  EXPECT_NE(question.find(std::string("<h1>Delete job ") + kJob + "?</h1>"), std::string::npos) << question;
  EXPECT_NE(question.find("name=\"confirmed\" value=\"yes\"><button type=\"submit\" class=\"danger-button\">Delete "
                          "job</button>"),
            std::string::npos)
      << question;
  EXPECT_TRUE(fileExists(queue() + "/" + kJob));
  std::string done = gw.post(std::string("kv1=queuedelete&confirmed=yes&kv2=") + kJob).body();
  EXPECT_NE(done.find(std::string("Job ") + kJob + " deleted."), std::string::npos) << done;
  EXPECT_TRUE(listDirectory(queue()).empty());
  EXPECT_TRUE(listDirectory(claimed()).empty());
}

}  // namespace
