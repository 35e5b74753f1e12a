// testcenter_queue_test.cpp: the queue page over job files like those the
// test center writes: the list, Retry against a receiver that is down and
// then up again (storescp started by the test), Delete, and names that are
// no job.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "servers_support.h"

namespace {

using namespace qxservers;

class QueuePage : public ::testing::Test {
 protected:
  GatewayFixture gw;
  std::string queue() const { return gw.root() + "/Queue"; }

  void SetUp() override {
    isolateOnLoopback();
    gw.writeMarkerTemplate();
    // Retry runs only a receiver's send program.
    gw.writeConf("Receivers.conf", "[STORE1]\nSendCommand=storescu -aec QXQUEUE 127.0.0.1 104\n");
    ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/tc/case1", "--patients", "1", "--studies", "1", "--series", "1",
                          "--images", "2", "--seed", "24"}));
  }
  void writeJob(const std::string& name, int port) const {
    gw.dir().write("drives/d/HalvornRoot/Queue/" + name,
                   "storescu -aec QXQUEUE 127.0.0.1 " + std::to_string(port) + " d:\\tc\\case1\\P1\\S1\\R1\\*");
  }
};

TEST_F(QueuePage, ListsJobsAndRetryRemovesAJobOnlyWhenItsSendSucceeds) {
  const int port = freeLoopbackPort();
  writeJob("02_CJ_20261214_101500_123", port);
  std::string list = gw.get("kv1=queue").body();
  EXPECT_NE(list.find("<td class=\"mono\">02_CJ_20261214_101500_123</td>"), std::string::npos) << list;
  EXPECT_NE(list.find("d:\\tc\\case1\\P1\\S1\\R1\\* (2 files)"), std::string::npos) << list;
  EXPECT_NE(list.find("value=\"queueretry\""), std::string::npos);

  // The receiver is still down: the job stays, and the page says why.
  std::string kept = gw.post("kv1=queueretry&kv2=02_CJ_20261214_101500_123").body();
  EXPECT_NE(kept.find("Job 02_CJ_20261214_101500_123 kept in the queue: the command ended with exit status"),
            std::string::npos)
      << kept;
  EXPECT_TRUE(fileExists(queue() + "/02_CJ_20261214_101500_123"));

  // Back up on the same port: the job is sent and removed.
  std::filesystem::create_directories(gw.dir().file("in"));
  StoreScp receiver("QXQUEUE", gw.dir().file("in"), port);
  ASSERT_TRUE(receiver.running());
  std::string done = gw.post("kv1=queueretry&kv2=02_CJ_20261214_101500_123").body();
  EXPECT_NE(done.find("<p>Job 02_CJ_20261214_101500_123 sent and removed from the queue.</p>"), std::string::npos)
      << done;
  EXPECT_FALSE(fileExists(queue() + "/02_CJ_20261214_101500_123"));
  EXPECT_EQ(listDirectory(gw.dir().file("in")).size(), 2u);
  EXPECT_NE(gw.get("kv1=queue").body().find("The queue holds no jobs."), std::string::npos);
}

TEST_F(QueuePage, DeleteAndNamesThatAreNoJob) {
  writeJob("02_CJ_20261214_101500_124", 9);
  gw.dir().write("drives/d/HalvornRoot/keep.txt", "not a job");
  struct Case {
    const char* name;
    const char* says;
  };
  const Case refused[] = {{"..%5Ckeep.txt", "is not the name of a queue job"},
                          {"02_CJ_..%5C..%5Ckeep.txt", "is not the name of a queue job"},
                          {"02_CJ_", "is not the name of a queue job"},
                          {"02_CJ_20261214_999999_999", "The queue holds no job 02_CJ_20261214_999999_999"}};
  for (const Case& c : refused) {
    std::string page = gw.post(std::string("kv1=queuedelete&kv2=") + c.name).body();
    EXPECT_NE(page.find(c.says), std::string::npos) << c.name << "\n" << page;
  }
  EXPECT_TRUE(fileExists(gw.root() + "/keep.txt"));
  // From another site nothing is deleted.
  std::string foreign = gw.post("kv1=queuedelete&kv2=02_CJ_20261214_101500_124", "application/x-www-form-urlencoded",
                                {{"HTTP_ORIGIN", "http://127.0.0.1:9999"}, {"HTTP_HOST", "127.0.0.1:8080"}})
                            .body();
  EXPECT_NE(foreign.find("Request refused"), std::string::npos) << foreign;
  EXPECT_TRUE(fileExists(queue() + "/02_CJ_20261214_101500_124"));
  std::string deleted = gw.post("kv1=queuedelete&kv2=02_CJ_20261214_101500_124&confirmed=yes").body();
  EXPECT_NE(deleted.find("Job 02_CJ_20261214_101500_124 deleted.</p>"), std::string::npos) << deleted;
  EXPECT_FALSE(fileExists(queue() + "/02_CJ_20261214_101500_124"));
}

}  // namespace
