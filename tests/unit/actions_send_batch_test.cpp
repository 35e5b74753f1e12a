// actions_send_batch_test.cpp: which files a sender's report confirms, and
// how a series is split into calls that fit the argument space.
#include <gtest/gtest.h>

#include "actions/send_batch.h"

namespace {

// Feeds the report one line at a time, as a sender's output arrives, and collects justStored after
// each line, so the vector holds the confirmed files in order. The test expects the CR of a CR LF
// line end to stay out of the path, a space inside a path to be kept, and the file that got a
// "Store Failed" line never to be confirmed.
TEST(SendBatch, TheReportConfirmsOnlyFilesWithASuccessOrWarningResponse) {
  StoreReport report;
  const char* lines[] = {
      "I: Requesting Association\n",
      "I: Sending file: /d/a.dcm\n",
      "XMIT: .\n",
      "I: Received Store Response (Success)\n",
      "I: Sending file: /d/b c.dcm\r\n",
      "I: Received Store Response (Warning: Coercion of Data Elements)\n",
      "I: Sending file: /d/d.dcm\n",
      "E: Store Failed, file: /d/d.dcm:\n",
      "E: 0006:0317 Peer aborted Association (or never connected)\n",
  };
  std::vector<std::string> justStored;
  for (const char* line : lines) {
    report.addLine(line);
    if (!report.justStored().empty()) justStored.push_back(report.justStored());
  }
  EXPECT_TRUE(report.reported());
  EXPECT_EQ(justStored, (std::vector<std::string>{"/d/a.dcm", "/d/b c.dcm"}));
  EXPECT_TRUE(report.confirmed("/d/a.dcm"));
  EXPECT_TRUE(report.confirmed("/d/b c.dcm"));
  EXPECT_FALSE(report.confirmed("/d/d.dcm"));

  StoreReport silent;
  // With no "Sending file" line before the response there is no file to confirm, so the test
  // expects nothing to count as reported.
  silent.addLine("Received Store Response (Success)\n");  // no file named before it
  EXPECT_FALSE(silent.reported());
  EXPECT_FALSE(silent.confirmed(""));
}

TEST(SendBatch, CallsHoldAsManyPathsAsFitAndAtLeastOne) {
  // A path costs its bytes, one terminator and one pointer slot: 10 + 1 + 8 = 19 with 8-byte
  // pointers. A budget of 2 * cost fits two paths per call, giving {0,1}, {2,3}, {4}. A budget of
  // 1 fits none, yet each call still takes one path. An empty list gives no calls.
  const size_t cost = 10 + 1 + sizeof(char*);  // a 10-byte path
  std::vector<std::string> paths(5, std::string(10, 'p'));
  using Plan = std::vector<std::vector<size_t>>;
  EXPECT_EQ(planSendCalls(paths, 100 * cost), (Plan{{0, 1, 2, 3, 4}}));
  EXPECT_EQ(planSendCalls(paths, 2 * cost), (Plan{{0, 1}, {2, 3}, {4}}));
  EXPECT_EQ(planSendCalls(paths, 1), (Plan{{0}, {1}, {2}, {3}, {4}}));
  EXPECT_TRUE(planSendCalls({}, 100).empty());
}

}  // namespace
