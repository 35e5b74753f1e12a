// browser_tree_test.cpp: the database tree of ticked locations (exact lines,
// measured load time, image count) and the image view reached from its
// links, with pictures made by dcm2pnm into the browser's image cache.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

// The page with the measured time and the series keys replaced, so that the
// rest can be compared line by line.
// How fresh a location's lists are is tested on its own (browser_freshness);
// here the line is taken out.
std::string withoutFreshness(const std::string& body) {
  return std::regex_replace(body, std::regex("<span class=\"freshness\">[^<]*</span><BR>\n"), "");
}

std::string normalized(const std::string& body) {
  std::string s = std::regex_replace(withoutFreshness(body), std::regex("Elapsed [0-9]+\\.[0-9]{6} sec"), "Elapsed T sec");
  return std::regex_replace(s, std::regex("kv2=[0-9.]+&amp;"), "kv2=K&amp;");
}

std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

std::string seriesLine(const std::string& location, const std::string& description) {
  return "        <li><a href=\"qxportal.exe?kv1=dbim&amp;kv2=K&amp;kv3=" + location + "\">" + description +
         "</a></li>\n";
}

class BrowserTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate();
    ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/Archive/DB1", "--patients", "2", "--studies", "1", "--series",
                          "2", "--images", "2", "--seed", "11", "--names", "AAA^ONE,BBB^TWO"}));
    ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/Archive/DB2", "--patients", "1", "--studies", "1", "--series",
                          "1", "--images", "1", "--seed", "12", "--names", "CCC^<THREE>", "--modality", "MR"}));
    gw.writeConf("DatabaseLocations.conf",
                 "[1]\nDevice=Disk & one\nDirectory=d:\\Archive\\DB1\n[2]\nDirectory=d:\\Archive\\DB2\nDevice=Disk two\n"
                 "[ABCDEFGHIJKLM]\nDevice=Long\nDirectory=d:\\Archive\\DB2\n");
  }
  CgiResult tree(const std::string& fields) const { return gw.post("dbex=Show&" + fields); }
  std::string cache() const { return gw.webRoot() + "/QX/ImageCache"; }
  GatewayFixture gw;
};

TEST_F(BrowserTreeTest, TickedLocationsGiveTimedCountedTreesInFileOrder) {
  CgiResult r = tree("db_2=x&db_1=on");
  EXPECT_EQ(r.exitStatus, 1);
  std::string patientA = "   <li class=\"liOpen\">AAA^ONE\n   <ul>\n     <li>QX STUDY 1\n     <ul>\n" +
                         seriesLine("db_1", "QX SERIES 1 CT") + seriesLine("db_1", "QX SERIES 2 CT") +
                         "     </ul>\n   </ul>\n   </li>\n";
  std::string patientB = "   <li class=\"liOpen\">BBB^TWO\n   <ul>\n     <li>QX STUDY 1\n     <ul>\n" +
                         seriesLine("db_1", "QX SERIES 1 CT") + seriesLine("db_1", "QX SERIES 2 CT") +
                         "     </ul>\n   </ul>\n   </li>\n";
  std::string patientC = "   <li class=\"liOpen\">CCC^&lt;THREE&gt;\n   <ul>\n     <li>QX STUDY 1\n     <ul>\n" +
                         seriesLine("db_2", "QX SERIES 1 MR") + "     </ul>\n   </ul>\n   </li>\n";
  EXPECT_EQ(normalized(r.body()),
            "<HEADER_HTML>\n"
            "Loading database from Disk &amp; one...<BR>\nLoaded>>Elapsed T sec\n8 images\n<DB_LIST>\n" +
                patientA + patientB +
                "Loading database from Disk two...<BR>\nLoaded>>Elapsed T sec\n1 images\n<DB_LIST>\n" + patientC +
                "<FOOTER_HTML>\n");
  // The time is measured: six decimals, more than nothing.
  std::vector<std::string> times = matches(r.body(), "Loaded>>Elapsed ([0-9]+\\.[0-9]{6}) sec\n");
  ASSERT_EQ(times.size(), 2u);
  for (const auto& t : times) EXPECT_GT(std::stod(t), 0.0) << t;
  // Every series of location 1 links with its own key.
  std::vector<std::string> keys = matches(r.body(), "kv2=([0-9.]+)&amp;kv3=db_1");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 4u);
}

TEST_F(BrowserTreeTest, NoTickedLocationOrWrongCaseSaysWhatToTick) {
  EXPECT_EQ(tree("DB_1=on&db_=on&db_3=on").body(),
            "<HEADER_HTML>\n<p class=\"message\">No database location ticked: tick one or more locations on the "
            "Database page, then press Browse again.</p>\n<FOOTER_HTML>\n");
}

TEST_F(BrowserTreeTest, LongLocationNameIsSkippedWithALine) {
  EXPECT_EQ(tree("db_ABCDEFGHIJKLM=on").body(),
            "<HEADER_HTML>\nLocation ABCDEFGHIJKLM skipped: its name is longer than 12 characters<BR>\n"
            "<FOOTER_HTML>\n");
}

TEST_F(BrowserTreeTest, PatientWithoutStudiesAndStudyWithoutSeries) {
  tree("db_1=on");  // builds the index of DB1
  // Image files always make whole hierarchies; the database itself is
  // thinned to get a patient without studies and a study without series.
  std::string index = gw.drives() + "/d/Archive/DB1/.qxportal-index.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "DELETE FROM studies WHERE patient IN (SELECT id FROM patients WHERE name='BBB^TWO');"
                         "DELETE FROM series WHERE study IN (SELECT s.id FROM studies s JOIN patients p"
                         " ON s.patient=p.id WHERE p.name='AAA^ONE');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string body = normalized(tree("db_1=on").body());
  EXPECT_NE(body.find("<DB_LIST>\n"
                      "   <li class=\"liOpen\">AAA^ONE\n   <ul>\n     <li>QX STUDY 1\n     <ul>\n     </ul>\n"
                      "   </ul>\n   </li>\n"
                      "   <li class=\"liOpen\">BBB^TWO\n   <ul>\n   </ul>\n   </li>\n<FOOTER_HTML>\n"),
            std::string::npos)
      << body;
}

TEST_F(BrowserTreeTest, TreeLinkShowsTheSeriesPicturesFromTheCache) {
  std::string page = tree("db_1=on").body();
  std::vector<std::string> keys = matches(page, "kv2=([0-9.]+)&amp;kv3=db_1");
  ASSERT_EQ(keys.size(), 4u);
  // The cache directory is made when missing.
  std::filesystem::remove_all(gw.webRoot() + "/QX");
  CgiResult r = gw.get("kv1=dbim&kv2=" + keys[1] + "&kv3=db_1", {{"QUORIN_TRACE", "1"}});
  std::string body = withoutFreshness(r.body());
  EXPECT_NE(body.find("Loading images from Disk &amp; one...<BR>\nComparing "), std::string::npos) << body;
  EXPECT_NE(body.find("Fit " + keys[1] + "<br>\n"), std::string::npos);
  std::vector<std::string> pictures = matches(body, "<img src=ImageCache/([0-9.]+)\\.png alt=\"Image [0-9.]+\"><a href=\"[^\"]+\">DICOM header</a>");
  ASSERT_EQ(pictures.size(), 2u) << body;
  EXPECT_NE(body.find("<p>Image Load completed</p>\n<FOOTER_HTML>\n"), std::string::npos);
  for (const auto& key : pictures) {
    std::string png = readFile(cache() + "/" + key + ".png");
    ASSERT_GE(png.size(), 8u) << key;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  // Cached pictures start no converter: without dcm2pnm on PATH the page
  // is the same picture lines.
  CgiResult again = gw.get("kv1=dbim&kv2=" + keys[1] + "&kv3=db_1",
                           {{"PATH", std::string(QX_SOURCE_DIR) + "/install/bin"}});
  EXPECT_EQ(matches(again.body(), "<img src=ImageCache/([0-9.]+)\\.png alt="), pictures);
  EXPECT_EQ(again.body().find("can't invoke"), std::string::npos);
}

TEST_F(BrowserTreeTest, ConverterThatCannotStartIsReportedPerImage) {
  std::string page = tree("db_2=on").body();
  std::vector<std::string> keys = matches(page, "kv2=([0-9.]+)&amp;kv3=db_2");
  ASSERT_EQ(keys.size(), 1u);
  CgiResult r = gw.get("kv1=dbim&kv2=" + keys[0] + "&kv3=db_2", {{"PATH", std::string(QX_SOURCE_DIR) + "/install/bin"}});
  std::smatch m;
  std::string body = r.body();
  ASSERT_TRUE(std::regex_search(body, m,
                                std::regex("can't invoke dcm2pnm \\+Wn \\+on d:\\\\Archive\\\\DB2\\\\P1\\\\S1\\\\R1\\\\"
                                           "I1\\.dcm c:\\\\xampp\\\\htdocs\\\\QX\\\\ImageCache\\\\[0-9.]+\\.png\n")))
      << body;
  EXPECT_EQ(body.find("<img"), std::string::npos);
  EXPECT_NE(body.find("<p class=\"failed\">Image load incomplete: 1 of 1 images have no picture</p>\n"),
            std::string::npos);
  EXPECT_EQ(body.find("Image Load completed"), std::string::npos);
}

// A location's tree is shown a page of patients at a time, with the total
// and links to the pages around it.
TEST_F(BrowserTreeTest, LargeTreeIsPagedWithTheTotal) {
  const std::map<std::string, std::string> onePerPage = {{"QX_TREE_PAGE_PATIENTS", "1"}};
  std::string first = gw.post("dbex=Show&db_1=on", "application/x-www-form-urlencoded", onePerPage).body();
  EXPECT_NE(first.find("<p class=\"count\">2 patients; patients 1 to 1 are listed.</p>\n<nav class=\"pages\">"
                       "<a class=\"button\" href=\"qxportal.exe?dbex=Show&amp;db_1=on&amp;tree_from=1\">Next 1</a>"
                       "</nav>\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("AAA^ONE"), std::string::npos);
  EXPECT_EQ(first.find("BBB^TWO"), std::string::npos);
  std::string second = gw.get("dbex=Show&db_1=on&tree_from=1", onePerPage).body();
  EXPECT_NE(second.find("<p class=\"count\">2 patients; patients 2 to 2 are listed.</p>\n<nav class=\"pages\">"
                        "<a class=\"button\" href=\"qxportal.exe?dbex=Show&amp;db_1=on&amp;tree_from=0\">Previous 1"
                        "</a> </nav>\n"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("BBB^TWO"), std::string::npos);
  EXPECT_EQ(second.find("AAA^ONE"), std::string::npos);
  // A tree that fits one page has no page line.
  EXPECT_EQ(tree("db_1=on").body().find("class=\"count\""), std::string::npos);
}

TEST_F(BrowserTreeTest, UnknownLocationOrSeriesShowsNoPictures) {
  CgiResult unknown = gw.get("kv1=dbim&kv2=1.2.3&kv3=DB_1");
  EXPECT_EQ(unknown.body(), "<HEADER_HTML>\nUnknown database location DB_1<BR>\n<FOOTER_HTML>\n");
  // No database was opened: the last location's directory got no index.
  EXPECT_FALSE(fileExists(gw.drives() + "/d/Archive/DB2/.qxportal-index.sqlite"));
  CgiResult noSeries = gw.get("kv1=dbim&kv2=1.2.3&kv3=db_2");
  EXPECT_EQ(withoutFreshness(noSeries.body()),
            "<HEADER_HTML>\nLoading images from Disk two...<BR>\n<span class=\"failed\">Series 1.2.3 not found in "
            "database d:\\Archive\\DB2</span><br>\n<FOOTER_HTML>\n");
}

}  // namespace
