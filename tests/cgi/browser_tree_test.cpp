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
  // Removes the freshness span and its line break, whatever text it holds.
  return std::regex_replace(body, std::regex("<span class=\"freshness\">[^<]*</span><BR>\n"), "");
}

// Replaces what changes between runs with fixed text. The six-decimal elapsed time becomes T, and
// every numeric series key in checkbox names and kv2 link fields becomes K, so whole pages can be
// compared against the builder functions below.
std::string normalized(const std::string& body) {
  std::string s = std::regex_replace(withoutFreshness(body), std::regex("Elapsed [0-9]+\\.[0-9]{6} sec"), "Elapsed T sec");
  s = std::regex_replace(s, std::regex("name=\"cb_[0-9.]+\""), "name=\"cb_K\"");
  return std::regex_replace(s, std::regex("kv2=[0-9.]+&amp;"), "kv2=K&amp;");
}

// Returns capture group 1 of each match, in text order, so every pattern passed here needs one
// group.
std::vector<std::string> matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back((*it)[1]);
  return found;
}

// The lines of the tree as a location's page writes them.
std::string seriesLine(const std::string& location, const std::string& patient, int number,
                       const std::string& description, const std::string& facts) {
  // Gives the expected series line after normalized(): a checkbox named cb_K and a link to the
  // image view with kv2=K and the location field name as kv3.
  return "        <li><input type=\"checkbox\" name=\"cb_K\" aria-label=\"Select " + patient + ", series " +
         std::to_string(number) + " " + description + "\"> <a href=\"qxportal.exe?kv1=dbim&amp;kv2=K&amp;kv3=" +
         location + "\">" + description + "</a> <span class=\"facts\">" + facts + "</span></li>\n";
}
// open is " open" for an unfolded patient; pass "" to get the folded form.
std::string patientOpen(const std::string& name, const std::string& id, const std::string& facts,
                        const char* open = " open") {
  return std::string("   <li class=\"liOpen\"><details") + open + "><summary><span class=\"patient\">" + name +
         "</span> <span class=\"pid\">ID " + id + "</span> <span class=\"facts\">" + facts +
         "</span></summary>\n   <ul>\n";
}
const std::string patientClose = "   </ul>\n   </details></li>\n";
std::string studyOpen(const std::string& date, const std::string& description, const std::string& facts,
                      bool selectAll) {
  // selectAll adds the checkbox for all series of the study. The tests expect it for studies of
  // two series, not for those of one or none.
  return "     <li class=\"study\" data-select-scope><details open><summary><span class=\"date\">" + date +
         "</span> " + description + " <span class=\"facts\">" + facts + "</span></summary>\n" +
         (selectAll ? "     <label class=\"select-all\"><input type=\"checkbox\" data-select-all> All series of "
                      "this study</label>\n"
                    : "") +
         "     <ul>\n";
}
const std::string studyClose = "     </ul>\n     </details></li>\n";
// What follows the tree of a location with patients: its form's receivers
// and buttons, the buttons naming the location.
std::string formEnd(const std::string& location) {
  // The tree's list closes, then come the receiver and send markers, then the buttons marker. The
  // pattern set in SetUp fills the buttons marker with the location field name.
  return "</ul>\n<QRY>\n<QRY_SEND_END>\n<BUTTONS " + location + ">\n";
}
// The device text must already be escaped. The image count is the location's total: for DB1, 2
// patients times 1 study times 2 series times 2 images gives 8.
std::string loadLines(const std::string& device, int images) {
  return "<h2 class=\"tree-location\">" + device +
         "</h2>\n<details class=\"diag\"><summary>Load details</summary>\nLoading database from " + device +
         "...<BR>\nLoaded>>Elapsed T sec\n" + std::to_string(images) + " images\n</details>\n";
}
// Separator placed between the facts of a series line.
const std::string dot = "\xC2\xB7";

class BrowserTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate({{"DB_TREE_BUTTONS", "<BUTTONS $fs$>\n"}});
    // DB1 gets two CT patients, each with one study of 2 series of 2 images. DB2 gets one MR
    // patient with a single image, whose name carries < and > so that escaping is tested.
    ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/Archive/DB1", "--patients", "2", "--studies", "1", "--series",
                          "2", "--images", "2", "--seed", "11", "--names", "AAA^ONE,BBB^TWO"}));
    ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/Archive/DB2", "--patients", "1", "--studies", "1", "--series",
                          "1", "--images", "1", "--seed", "12", "--names", "CCC^<THREE>", "--modality", "MR"}));
    // Section 1's Device holds & to test escaping, and section 2 lists Directory before Device.
    // The third section's 13-character name exceeds the 12-character limit while pointing at DB2's
    // directory.
    gw.writeConf("DatabaseLocations.conf",
                 "[1]\nDevice=Disk & one\nDirectory=d:\\Archive\\DB1\n[2]\nDirectory=d:\\Archive\\DB2\nDevice=Disk two\n"
                 "[ABCDEFGHIJKLM]\nDevice=Long\nDirectory=d:\\Archive\\DB2\n");
  }
  CgiResult tree(const std::string& fields) const { return gw.post("dbex=Show&" + fields); }
  std::string cache() const { return gw.webRoot() + "/QX/ImageCache"; }
  GatewayFixture gw;
};

TEST_F(BrowserTreeTest, TickedLocationsGiveTimedCountedTreesInFileOrder) {
  // db_2 ticked with x rather than on still counts. The trees follow DatabaseLocations.conf order,
  // location 1 before 2, not the order of the fields.
  CgiResult r = tree("db_2=x&db_1=on");
  EXPECT_EQ(r.exitStatus, 1);
  const std::string ct2 = "CT " + dot + " series 1 " + dot + " 2 images";
  const std::string ct2b = "CT " + dot + " series 2 " + dot + " 2 images";
  std::string patientA = patientOpen("AAA^ONE", "QX11-1", "1 study") + studyOpen("20240101", "QX STUDY 1", "2 series", true) +
                         seriesLine("db_1", "AAA^ONE", 1, "QX SERIES 1 CT", ct2) +
                         seriesLine("db_1", "AAA^ONE", 2, "QX SERIES 2 CT", ct2b) + studyClose + patientClose;
  std::string patientB = patientOpen("BBB^TWO", "QX11-2", "1 study") + studyOpen("20240102", "QX STUDY 1", "2 series", true) +
                         seriesLine("db_1", "BBB^TWO", 1, "QX SERIES 1 CT", ct2) +
                         seriesLine("db_1", "BBB^TWO", 2, "QX SERIES 2 CT", ct2b) + studyClose + patientClose;
  // One image gives the singular "image", and a study with one series has no select-all box.
  std::string patientC = patientOpen("CCC^&lt;THREE&gt;", "QX12-1", "1 study") +
                         studyOpen("20240101", "QX STUDY 1", "1 series", false) +
                         seriesLine("db_2", "CCC^&lt;THREE&gt;", 1, "QX SERIES 1 MR",
                                    "MR " + dot + " series 1 " + dot + " 1 image") +
                         studyClose + patientClose;
  EXPECT_EQ(normalized(r.body()),
            "<HEADER_HTML>\n<DB_TREE_HEADER>\n" + loadLines("Disk &amp; one", 8) + "<DB_LIST>\n" + patientA +
                patientB + formEnd("db_1") + loadLines("Disk two", 1) + "<DB_LIST>\n" + patientC + formEnd("db_2") +
                "<FOOTER_HTML>\n");
  // The time is measured: six decimals, more than nothing.
  std::vector<std::string> times = matches(r.body(), "Loaded>>Elapsed ([0-9]+\\.[0-9]{6}) sec\n");
  ASSERT_EQ(times.size(), 2u);
  // Each elapsed time must be above zero.
  for (const auto& t : times) EXPECT_GT(std::stod(t), 0.0) << t;
  // Every series of location 1 links with its own key.
  std::vector<std::string> keys = matches(r.body(), "kv2=([0-9.]+)&amp;kv3=db_1");
  ASSERT_EQ(keys.size(), 4u);
  // There are four series keys, all different, so no two series share a link.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 4u);
}

TEST_F(BrowserTreeTest, NoTickedLocationOrWrongCaseSaysWhatToTick) {
  // DB_1 differs in case, db_ names no location and db_3 is not configured. None of them counts as
  // ticked, so the page only asks for a tick.
  EXPECT_EQ(tree("DB_1=on&db_=on&db_3=on").body(),
            "<HEADER_HTML>\n<DB_TREE_HEADER>\n<p class=\"message\">No database location ticked: tick one or more locations on the "
            "Database page, then press Browse again.</p>\n<FOOTER_HTML>\n");
}

TEST_F(BrowserTreeTest, LongLocationNameIsSkippedWithALine) {
  // The over-long name is reported and skipped, with no tree and no form.
  EXPECT_EQ(tree("db_ABCDEFGHIJKLM=on").body(),
            "<HEADER_HTML>\n<DB_TREE_HEADER>\nLocation ABCDEFGHIJKLM skipped: its name is longer than 12 characters<BR>\n"
            "<FOOTER_HTML>\n");
}

TEST_F(BrowserTreeTest, PatientWithoutStudiesAndStudyWithoutSeries) {
  // This first request creates .qxportal-index.sqlite in DB1's directory. The later request must
  // show the thinned index, so the deleted rows may not come back from the image files.
  tree("db_1=on");  // builds the index of DB1
  // Image files always make whole hierarchies; the database itself is
  // thinned to get a patient without studies and a study without series.
  std::string index = gw.drives() + "/d/Archive/DB1/.qxportal-index.sqlite";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
  // Deletes all studies of BBB^TWO and all series of AAA^ONE's studies, keeping their patient and
  // study rows.
  ASSERT_EQ(sqlite3_exec(db,
                         "DELETE FROM studies WHERE patient IN (SELECT id FROM patients WHERE name='BBB^TWO');"
                         "DELETE FROM series WHERE study IN (SELECT s.id FROM studies s JOIN patients p"
                         " ON s.patient=p.id WHERE p.name='AAA^ONE');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string body = normalized(tree("db_1=on").body());
  // AAA^ONE keeps "1 study", with a study of "0 series" and no select-all box. BBB^TWO shows "0
  // studies" and an empty list.
  EXPECT_NE(body.find("<DB_LIST>\n" + patientOpen("AAA^ONE", "QX11-1", "1 study") +
                      studyOpen("20240101", "QX STUDY 1", "0 series", false) + studyClose + patientClose +
                      patientOpen("BBB^TWO", "QX11-2", "0 studies") + patientClose + formEnd("db_1") +
                      "<FOOTER_HTML>\n"),
            std::string::npos)
      << body;
}

TEST_F(BrowserTreeTest, TreeLinkShowsTheSeriesPicturesFromTheCache) {
  std::string page = tree("db_1=on").body();
  // keys[1] is the second series of AAA^ONE, which holds two images.
  std::vector<std::string> keys = matches(page, "kv2=([0-9.]+)&amp;kv3=db_1");
  ASSERT_EQ(keys.size(), 4u);
  // The cache directory is made when missing.
  std::filesystem::remove_all(gw.webRoot() + "/QX");
  // Trace on adds the Comparing and Fit lines checked below.
  CgiResult r = gw.get("kv1=dbim&kv2=" + keys[1] + "&kv3=db_1", {{"QUORIN_TRACE", "1"}});
  std::string body = withoutFreshness(r.body());
  EXPECT_NE(body.find("Loading images from Disk &amp; one...<BR>\nComparing "), std::string::npos) << body;
  EXPECT_NE(body.find("Fit " + keys[1] + "<br>\n"), std::string::npos);
  std::vector<std::string> pictures = matches(body, "<img src=ImageCache/([0-9.]+)\\.png alt=\"Image [0-9.]+\"><a href=\"[^\"]+\">DICOM header</a>");
  // Two pictures are expected, one per image of the series.
  ASSERT_EQ(pictures.size(), 2u) << body;
  EXPECT_NE(body.find("<p>Image Load completed</p>\n<FOOTER_HTML>\n"), std::string::npos);
  for (const auto& key : pictures) {
    std::string png = readFile(cache() + "/" + key + ".png");
    ASSERT_GE(png.size(), 8u) << key;
    // Each cached file must start with the 8-byte PNG signature.
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }
  // Cached pictures start no converter: without dcm2pnm on PATH the page
  // is the same picture lines.
  CgiResult again = gw.get("kv1=dbim&kv2=" + keys[1] + "&kv3=db_1",
                           {{"PATH", std::string(QX_SOURCE_DIR) + "/install/bin"}});
  // The same picture keys must come back in the same order, from the cache alone.
  EXPECT_EQ(matches(again.body(), "<img src=ImageCache/([0-9.]+)\\.png alt="), pictures);
  EXPECT_EQ(again.body().find("can't invoke"), std::string::npos);
}

TEST_F(BrowserTreeTest, ConverterThatCannotStartIsReportedPerImage) {
  // DB2's only series has not been converted yet, so viewing it must start the converter.
  std::string page = tree("db_2=on").body();
  std::vector<std::string> keys = matches(page, "kv2=([0-9.]+)&amp;kv3=db_2");
  ASSERT_EQ(keys.size(), 1u);
  CgiResult r = gw.get("kv1=dbim&kv2=" + keys[0] + "&kv3=db_2", {{"PATH", std::string(QX_SOURCE_DIR) + "/install/bin"}});
  std::smatch m;
  std::string body = r.body();
  // The error names the whole command: converter, options, the source file in the DB2 directory
  // and the target PNG in the cache, all in Windows path form.
  ASSERT_TRUE(std::regex_search(body, m,
                                std::regex("can't invoke dcm2pnm \\+Wn \\+on d:\\\\Archive\\\\DB2\\\\P1\\\\S1\\\\R1\\\\"
                                           "I1\\.dcm c:\\\\xampp\\\\htdocs\\\\QX\\\\ImageCache\\\\[0-9.]+\\.png\n")))
      << body;
  EXPECT_EQ(body.find("<img"), std::string::npos);
  // The failed count covers every image of the view, and no completed line may appear.
  EXPECT_NE(body.find("<p class=\"failed\">Image load incomplete: 1 of 1 images have no picture</p>\n"),
            std::string::npos);
  EXPECT_EQ(body.find("Image Load completed"), std::string::npos);
}

// A location's tree is shown a page of patients at a time, with the total
// and links to the pages around it.
TEST_F(BrowserTreeTest, LargeTreeIsPagedWithTheTotal) {
  // Setting QX_TREE_PAGE_PATIENTS to 1 puts one patient on each page.
  const std::map<std::string, std::string> onePerPage = {{"QX_TREE_PAGE_PATIENTS", "1"}};
  std::string first = gw.post("dbex=Show&db_1=on", "application/x-www-form-urlencoded", onePerPage).body();
  // tree_from is the 0-based offset of the page's first patient, while the count line numbers
  // patients from 1. The first page has only a Next link.
  EXPECT_NE(first.find("<p class=\"count\">2 patients; patients 1 to 1 are listed.</p>\n<nav class=\"pages\">"
                       "<a class=\"button\" href=\"qxportal.exe?dbex=Show&amp;db_1=on&amp;tree_from=1\">Next 1</a>"
                       "</nav>\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("AAA^ONE"), std::string::npos);
  EXPECT_EQ(first.find("BBB^TWO"), std::string::npos);
  std::string second = gw.get("dbex=Show&db_1=on&tree_from=1", onePerPage).body();
  // The last page has only a Previous link, pointing back to offset 0; here the nav ends with a
  // space before </nav>.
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
  // kv3 is compared with its case, so DB_1 is unknown.
  CgiResult unknown = gw.get("kv1=dbim&kv2=1.2.3&kv3=DB_1");
  EXPECT_EQ(unknown.body(), "<HEADER_HTML>\nUnknown database location DB_1<BR>\n<FOOTER_HTML>\n");
  // No database was opened: the last location's directory got no index.
  EXPECT_FALSE(fileExists(gw.drives() + "/d/Archive/DB2/.qxportal-index.sqlite"));
  // db_2 is known but holds no series 1.2.3; the failure names the location's directory.
  CgiResult noSeries = gw.get("kv1=dbim&kv2=1.2.3&kv3=db_2");
  EXPECT_EQ(withoutFreshness(noSeries.body()),
            "<HEADER_HTML>\nLoading images from Disk two...<BR>\n<span class=\"failed\">Series 1.2.3 not found in "
            "database d:\\Archive\\DB2</span><br>\n<FOOTER_HTML>\n");
}

// A page of many patients shows their names folded; a short one shows them
// open (see the tests above). Studies are always open.
TEST_F(BrowserTreeTest, ManyPatientsAreFoldedToTheirNames) {
  // Creates 21 patients, each with one study, one series and one image.
  ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/Archive/DB3", "--patients", "21", "--studies", "1", "--series",
                        "1", "--images", "1", "--seed", "13"}));
  gw.writeConf("DatabaseLocations.conf", "[3]\nDevice=Many\nDirectory=d:\\Archive\\DB3\n");
  std::string body = tree("db_3=on").body();
  // All 21 patients must be folded and none open, while every study stays open.
  EXPECT_EQ(countOf(body, "<li class=\"liOpen\"><details><summary>"), 21u) << body;
  EXPECT_EQ(countOf(body, "<li class=\"liOpen\"><details open>"), 0u);
  EXPECT_EQ(countOf(body, "<li class=\"study\" data-select-scope><details open>"), 21u);
}

// The tree's form acts like a query result's: the ticked series of the
// location, its token, the receivers' select and the same Send, through the
// real template and a storescp.
class BrowserTreeActionTest : public BrowserTreeTest {
 protected:
  void SetUp() override {
    // The base setup runs first, so the generated databases and location configuration are in
    // place before the real template is installed.
    BrowserTreeTest::SetUp();
    keepServersOnLoopback();
    gw.installRealTemplate();
  }
  // The value of the form field name in the page, or "".
  static std::string fieldValue(const std::string& page, const std::string& name) {
    std::smatch m;
    // Matches only a value attribute that directly follows the name attribute; the first match
    // counts.
    std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
    return std::regex_search(page, m, re) ? m[1].str() : "";
  }
  // The Series Instance UIDs of the files storescp wrote into dir.
  static std::multiset<std::string> seriesOfFiles(const std::string& dir) {
    std::multiset<std::string> found;
    for (const std::string& name : listDirectory(dir)) {
      std::string out;
      // dcmdump prints only tag 0020,000E, with its value in brackets.
      runProgram({"dcmdump", "+P", "0020,000e", dir + "/" + name}, &out);
      std::smatch m;
      // A file whose UID cannot be read adds ?name, so it still counts and makes the comparison
      // fail.
      if (std::regex_search(out, m, std::regex("\\[([0-9.]+)\\]"))) found.insert(m[1]);
      else found.insert("?" + name);
    }
    return found;
  }
  TempDir inbox;
};

TEST_F(BrowserTreeActionTest, TickedSeriesIsSentToTheChosenReceiverOnce) {
  // Port 0 leaves the choice of port open; scp.port() supplies it to the receiver command below.
  StoreScp scp("QXSTORE", inbox.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  // OTHER is receiver 0 and QXSTORE receiver 1, which is the index the form sends as
  // AET_selection.
  gw.writeConf("receivers.conf", "[OTHER]\nSendCommand=false\n[QXSTORE]\nSendCommand=storescu -aec QXSTORE 127.0.0.1 " +
                                     std::to_string(scp.port()) + "\n");
  std::string page = tree("db_1=on").body();
  // The form carries the location, a token and both receivers.
  EXPECT_EQ(fieldValue(page, "dbloc"), "db_1") << page;
  std::string token = fieldValue(page, "token");
  // The form's token must be 32 characters long and is sent back with the form.
  ASSERT_EQ(token.size(), 32u) << page;
  EXPECT_NE(page.find("<option value=\"1\">QXSTORE</option>"), std::string::npos) << page;
  // Exactly one checkbox belongs to BBB^TWO's series 2. Its name carries the series key, which the
  // form returns as cb_<key>.
  std::vector<std::string> boxes = matches(page, "<input type=\"checkbox\" name=\"cb_([0-9.]+)\" aria-label=\"Select BBB\\^TWO, series 2 ");
  ASSERT_EQ(boxes.size(), 1u) << page;
  const std::string key = boxes[0];
  const std::string form = "qrycddata=Send&dbloc=db_1&AET_selection=1&export_path=d%3A%5CExport&token=" + token +
                           "&cb_" + key + "=on";
  std::string sent = gw.post(form).body();
  EXPECT_NE(sent.find("Send completed: 2 images of 1 series sent."), std::string::npos) << sent;
  // Both images of the one ticked series must arrive, and each file must carry that series' UID.
  EXPECT_EQ(seriesOfFiles(inbox.path()), (std::multiset<std::string>{key, key}));
  // The same form again (a reload) sends nothing more.
  std::string again = gw.post(form).body();
  EXPECT_EQ(again.find("Send completed"), std::string::npos) << again;
  // The inbox still holds only the first two files, so the repeated token sent nothing.
  EXPECT_EQ(listDirectory(inbox.path()).size(), 2u);
}

TEST_F(BrowserTreeActionTest, TickedSeriesIsShownFromTheLocationsIndex) {
  std::string page = tree("db_2=on").body();
  std::vector<std::string> boxes = matches(page, "name=\"cb_([0-9.]+)\"");
  ASSERT_EQ(boxes.size(), 1u) << page;
  // View is posted with no receiver or token and must show the single image of DB2's series.
  std::string shown = gw.post("qrycddata=View&dbloc=db_2&cb_" + boxes[0] + "=on").body();
  EXPECT_EQ(countOf(shown, "<img "), 1u) << shown;
  EXPECT_NE(shown.find("View completed: 1 image of 1 series shown."), std::string::npos) << shown;
}

// A location the request names must be one the tree would show; it never
// stands beside a directory.
TEST_F(BrowserTreeActionTest, UnusableLocationDoesNothing) {
  StoreScp scp("QXSTORE", inbox.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  gw.writeConf("receivers.conf", "[QXSTORE]\nSendCommand=storescu -aec QXSTORE 127.0.0.1 " +
                                     std::to_string(scp.port()) + "\n");
  // Takes the key of DB2's only series.
  std::string key = matches(tree("db_2=on").body(), "name=\"cb_([0-9.]+)\"").at(0);
  struct Case {
    std::string fields;
    std::string says;
  };
  // The four requests use a wrong case, an unknown location, an over-long name, and a location
  // together with a directory. Each must be refused before anything is sent.
  const Case cases[] = {
      {"dbloc=DB_2", "Nothing done: there is no database location DB_2."},
      {"dbloc=db_9", "Nothing done: there is no database location db_9."},
      {"dbloc=db_ABCDEFGHIJKLM", "Nothing done: location ABCDEFGHIJKLM cannot be used: its name is longer than 12 characters."},
      {"dbloc=db_2&fs=d%3A%5CArchive%5CDB2", "Nothing done: the request names both a directory (fs) and a database "
                                             "location (dbloc)."},
  };
  for (const Case& c : cases) {
    std::string body = gw.post("qrycddata=Send&AET_selection=0&cb_" + key + "=on&" + c.fields).body();
    EXPECT_NE(body.find(c.says), std::string::npos) << c.fields << "\n" << body;
    EXPECT_EQ(body.find("Send completed"), std::string::npos) << c.fields;
  }
  // After all four requests nothing may have reached the store SCP.
  EXPECT_TRUE(listDirectory(inbox.path()).empty());
}

}  // namespace
