// An index query running over and over while "idxgen" rewrites the series
// index in another process: every query sees one whole index, old or new,
// never a torn record, a mix of two indexes or the stale tail of a longer one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

// The result rows of a page, in order.
std::string rowsOf(const std::string& page) {
  std::string rows;
  for (size_t pos = page.find("<tr>"); pos != std::string::npos; pos = page.find("<tr>", pos + 1))
    rows += page.substr(pos, page.find('\n', pos) + 1 - pos);
  return rows;
}

TEST(ArchiveConcurrentIndex, QueriesNeverSeeATornOrStaleIndex) {
  GatewayFixture fx;
  fx.writeMarkerTemplate();
  ASSERT_TRUE(runQxgen({"--out", fx.drives() + "/d/Archive/A", "--patients", "3", "--studies", "2", "--series", "4",
                        "--images", "1", "--seed", "11", "--rows", "8", "--cols", "8"}));
  ASSERT_TRUE(runQxgen({"--out", fx.drives() + "/d/Archive/B", "--patients", "2", "--studies", "1", "--series", "3",
                        "--images", "1", "--seed", "12", "--modality", "MR", "--rows", "8", "--cols", "8"}));
  const std::string a = "[5]\nDevice=DISK_A\nDirectory=d:\\Archive\\A\n";
  const std::string b = "[2]\nDevice=DISK_B\nDirectory=d:\\Archive\\B\n";
  // Indexes of 24, 30 and again 30 records (the last in the other order).
  const std::vector<std::string> variants = {a, a + b, b + a};
  const std::string query = "qryex=1&fs=-1&studate_min=1900-01-01&studate_max=2099-12-31";

  std::vector<std::string> expected;
  for (const std::string& conf : variants) {
    fx.writeConf("DatabaseLocations.conf", conf);
    fx.get("kv1=idxgen");
    expected.push_back(rowsOf(fx.get(query).body()));
  }
  ASSERT_NE(expected[0], expected[1]);
  ASSERT_NE(expected[1], expected[2]);
  ASSERT_EQ(std::count(expected[1].begin(), expected[1].end(), '\n'), 30);

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 30; ++i) {
      fx.writeConf("DatabaseLocations.conf", variants[static_cast<size_t>(i) % variants.size()]);
      fx.get("kv1=idxgen");
    }
    writing = false;
  });
  int queries = 0, bad = 0;
  std::vector<int> seen(variants.size(), 0);
  while (writing || queries < 10) {
    std::string rows = rowsOf(fx.get(query).body());
    ++queries;
    bool known = false;
    for (size_t v = 0; v < expected.size(); ++v) {
      if (rows == expected[v]) {
        known = true;
        ++seen[v];
      }
    }
    if (!known && ++bad <= 3) ADD_FAILURE() << "a query saw neither the old nor the new index:\n" << rows;
  }
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GE(queries, 10);
}

}  // namespace
