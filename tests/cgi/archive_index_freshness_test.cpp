// archive_index_freshness_test.cpp: the index query form says when the
// series index was built and which locations changed since, and offers to
// build it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

const std::string kRebuild = "<a href=\"qxportal.exe?kv1=confirm&amp;kv2=idxgen\">Rebuild the series index</a>";

// Waits until the clock that stamps files has passed the file's time, so
// that the next change is stamped later (file times are coarse).
void waitPastTimeOf(const std::string& path) {
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_mtim.tv_sec || (now.tv_sec == st.st_mtim.tv_sec && now.tv_nsec > st.st_mtim.tv_nsec))
      return;
    usleep(1000);
  }
}

class ArchiveIndexFreshness : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate();
    ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/Archive/A", "--patients", "1", "--studies", "1", "--series", "1",
                          "--images", "2", "--seed", "41"}));
    ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/Archive/B", "--patients", "1", "--studies", "1", "--series", "1",
                          "--images", "1", "--seed", "42"}));
    ASSERT_TRUE(runQxgen({"--out", gw.dir().file("extra"), "--patients", "1", "--studies", "1", "--series", "1",
                          "--images", "1", "--seed", "43", "--names", "LATE^COMER"}));
    gw.writeConf("DatabaseLocations.conf",
                 "[1]\nDevice=Disk one\nDirectory=d:\\Archive\\A\n[2]\nDevice=Disk <two>\nDirectory=d:\\Archive\\B\n");
  }
  // The form without the lines of how fresh each location's look is (tested
  // in browser_freshness).
  std::string form() const {
    std::string text = inner(gw.get("kv1=query").body(), "<QUERY_FORM_END>\n", "<FOOTER_HTML>");
    return std::regex_replace(text, std::regex("<p class=\"freshness\">(Disk one|Disk &lt;two&gt;): [^<]*</p>\n"), "");
  }
  GatewayFixture gw;
};

TEST_F(ArchiveIndexFreshness, FormShowsTheIndexTimeAndLocationsChangedSince) {
  EXPECT_EQ("<p class=\"freshness\">The series index has not been built yet. "
            "<a href=\"qxportal.exe?kv1=confirm&amp;kv2=idxgen\">Build the series index</a></p>\n",
            form());
  ASSERT_NE(std::string::npos, gw.get("kv1=idxgen").body().find("Write 2 records"));
  // What the steps change gets a later time stamp than the series index.
  waitPastTimeOf(gw.root() + "/FDB/dblocations.dat");

  // Fresh: the time alone.
  EXPECT_TRUE(std::regex_match(
      form(), std::regex("<p class=\"freshness\">Series index built [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}</p>\n")))
      << form();

  struct Step {
    const char* what;
    std::function<void()> act;
    const char* changed;  // the locations named, or nullptr
  } steps[] = {
      {"a file stored into a location (not yet seen by its index)",
       [&] { fs::copy_file(gw.dir().file("extra/P1/S1/R1/I1.dcm"), gw.drives() + "/d/Archive/B/P1/S1/late.dcm"); },
       "Disk &lt;two&gt;"},
      {"the location's index took it in (the tree was shown)", [&] { gw.post("dbex=Show&db_2=on"); },
       "Disk &lt;two&gt;"},
      {"a file removed from the other location",
       [&] { fs::remove(gw.drives() + "/d/Archive/A/P1/S1/R1/I2.dcm"); },
       "Disk one, Disk &lt;two&gt;"},
      {"the series index built again", [&] { gw.get("kv1=idxgen"); }, nullptr},
      {"the locations' own indexes made again from the same files", [&] { gw.get("kv1=idxgen2"); }, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    std::string text = form();
    if (step.changed) {
      EXPECT_NE(std::string::npos,
                text.find("<p class=\"freshness stale\">Changed since then: " + std::string(step.changed) + ". " +
                          kRebuild + "</p>\n"))
          << text;
    } else {
      EXPECT_EQ(std::string::npos, text.find("Changed since then")) << text;
    }
  }
}

}  // namespace
