// The series index generation and the queries that walk a database, over a
// generated archive of two locations whose section names ("5", "2") are not
// their positions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "harness.h"

extern char** environ;

namespace {

// Two locations whose section names (5 and 2) are their location numbers. A is listed before B, so
// A's series come first in the walk and carry 5, and B's carry 2.
const char* kLocations =
    "[5]\nDevice=DISK_A\nDirectory=d:\\Archive\\A\n"
    "[2]\nDevice=DISK_B\nDirectory=d:\\Archive\\B\n";

// Each test gets its own GatewayFixture. SetUp gives it a template, one receiver and the two
// locations, then fills A with 6 series and B with 4.
class ArchiveDatabase : public ::testing::Test {
 protected:
  GatewayFixture fx;

  void SetUp() override {
    // The send option renders as key then value, so the single receiver appears as option 0. The
    // CD buttons echo fs, which lets a test check which directory the page acts on.
    fx.writeMarkerTemplate({{"QRY_SEND_OPTIONS", "<option value=\"$key$\">$value$\n"},
                            {"QRY_BUTTONS_CD", "<QRY_BUTTONS_CD fs=$fs$>\n"}});
    fx.writeConf("receivers.conf", "[STORE_A]\nCommand=a\n");
    // Tests that need other locations overwrite this file before they run idxgen.
    fx.writeConf("DatabaseLocations.conf", kLocations);
    // A: DOE^JANE and SMITH^JOHN, one CT study of three series each.
    ASSERT_TRUE(runQxgen({"--out", fx.drives() + "/d/Archive/A", "--patients", "2", "--studies", "1", "--series",
                          "3", "--images", "1", "--seed", "1", "--names", "SMITH^JOHN,DOE^JANE", "--rows", "8",
                          "--cols", "8"}));
    // B: MÜLLER^ANNA, two MR studies of two series each.
    ASSERT_TRUE(runQxgen({"--out", fx.drives() + "/d/Archive/B", "--patients", "1", "--studies", "2", "--series",
                          "2", "--images", "1", "--seed", "2", "--names", "MÜLLER^ANNA", "--modality", "MR",
                          "--rows", "8", "--cols", "8"}));
  }

  // Pages name this same file in drive form, as d:\HalvornRoot\FDB\dblocations.dat.
  std::string indexFile() const { return fx.root() + "/FDB/dblocations.dat"; }

  // Reads the file as an array of fixed-size records. The integer division drops any trailing
  // partial record, and a file shorter than one record gives an empty vector without touching
  // memcpy.
  std::vector<index_record_t> readIndex() const {
    std::string data = readFile(indexFile());
    std::vector<index_record_t> records(data.size() / sizeof(index_record_t));
    if (!records.empty()) memcpy(records.data(), data.data(), records.size() * sizeof(index_record_t));
    return records;
  }

  // The page without its progress markers (the lines the operator reads)
  // and without the query form that a result page shows again above its
  // result (pages_template_test checks that form).
  std::string page(const std::string& query, const std::string& trace = "0") const {
    // The trace value reaches the gateway as QUORIN_TRACE; "1" adds the per-series trace lines
    // that some tests count.
    CgiResult r = fx.get(query, {{"QUORIN_TRACE", trace}});
    // This is an EXPECT, not an ASSERT, so a wrong exit status still lets the body be checked.
    EXPECT_EQ(r.exitStatus, 1);
    std::string body = withoutProgressMarkers(r.body());
    // The form runs from its opening tag to the first of the three end markers found after it, and
    // the newline after that marker is erased too. If no end marker is found, the body is returned
    // unchanged.
    size_t form = body.find("<QUERY_FORM");
    if (form == std::string::npos) return body;
    for (const char* end : {"<QUERY_FORM_END>\n", "<QUERY_ATT_FORM_END>\n", "<QUERY_FORM_CD_END>\n"}) {
      size_t at = body.find(end, form);
      if (at != std::string::npos) return body.erase(form, at + strlen(end) - form);
    }
    return body;
  }
};

TEST_F(ArchiveDatabase, IndexGenerationWritesRecordsInWalkOrderWithLocationNumbers) {
  std::string body = page("kv1=idxgen");
  // One Loading line per location, in file order. The 10 records are A's 2 patients × 1 study × 3
  // series plus B's 1 patient × 2 studies × 2 series.
  EXPECT_EQ(body,
            "<HEADER_HTML>\n"
            "Loading images from DISK_A, d:\\Archive\\A...<BR>\n"
            "Loading images from DISK_B, d:\\Archive\\B...<BR>\n"
            "Write 10 records to file d:\\HalvornRoot\\FDB\\dblocations.dat\n"
            "<FOOTER_HTML>\n");
  std::vector<index_record_t> r = readIndex();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(readFile(indexFile()).size(), 10u * 768);
  // DOE^JANE comes first in A even though --names listed SMITH^JOHN first.
  const char* names[10] = {"DOE^JANE",   "DOE^JANE",   "DOE^JANE",    "SMITH^JOHN",  "SMITH^JOHN",
                           "SMITH^JOHN", "MÜLLER^ANNA", "MÜLLER^ANNA", "MÜLLER^ANNA", "MÜLLER^ANNA"};
  // Series numbers restart in each study: B's two studies of two series give 1, 2, 1, 2.
  const int numbers[10] = {1, 2, 3, 1, 2, 3, 1, 2, 1, 2};
  const int locations[10] = {5, 5, 5, 5, 5, 5, 2, 2, 2, 2};
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(r[i].patient_name, names[i]) << i;
    EXPECT_EQ(r[i].series_number, numbers[i]) << i;
    EXPECT_EQ(r[i].location_number, locations[i]) << i;
    // The modality is stored in series_extra.
    EXPECT_STREQ(r[i].series_extra, i < 6 ? "CT" : "MR") << i;
    EXPECT_EQ(strncmp(r[i].study_key, "2.25.", 5), 0) << i;
    EXPECT_EQ(strncmp(r[i].series_key, "2.25.", 5), 0) << i;
    EXPECT_EQ(strlen(r[i].study_date), 8u) << i;
    EXPECT_NE(r[i].patient_extra1[0], 0) << i;  // Patient ID
  }
  EXPECT_STREQ(r[0].series_description, "QX SERIES 1 CT");
  EXPECT_STREQ(r[6].study_description, "QX STUDY 1");
  EXPECT_STREQ(r[8].study_description, "QX STUDY 2");
  struct stat st;
  ASSERT_EQ(stat(indexFile().c_str(), &st), 0);
  // The new index is created with mode 0660.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // Nothing but the index is left in the index root.
  EXPECT_EQ(listDirectory(fx.root() + "/FDB"), std::vector<std::string>{"dblocations.dat"});
}

TEST_F(ArchiveDatabase, LocationNumbersComeFromSectionNamesAndEachSectionHasItsOwnItems) {
  // Three edge cases. "Main" is not a number, "-1" has no Device, and " 7x" has a 40-character
  // device and a directory of 303 characters.
  fx.writeConf("DatabaseLocations.conf",
               "[Main]\nDevice=MAIN\nDirectory=d:\\Archive\\B\n"
               "[-1]\nDirectory=d:\\Archive\\B\n"
               "[ 7x]\nDevice=" + std::string(40, 'D') + "\nDirectory=d:\\" + std::string(300, 'x') + "\n");
  std::string body = page("kv1=idxgen");
  // The device is cut to 31 characters and the directory to 255 ("d:\" plus 252), and that
  // location is then skipped. Both B entries give 4 records each, so 8 in all.
  EXPECT_EQ(body,
            "<HEADER_HTML>\n"
            "Loading images from MAIN, d:\\Archive\\B...<BR>\n"
            "Loading images from , d:\\Archive\\B...<BR>\n"
            "Loading images from " + std::string(31, 'D') + ", d:\\" + std::string(252, 'x') + "...<BR>\n"
            "The directory of location  7x is longer than 255 characters; location skipped<BR>\n"
            "Write 8 records to file d:\\HalvornRoot\\FDB\\dblocations.dat\n"
            "<FOOTER_HTML>\n");
  std::vector<index_record_t> r = readIndex();
  ASSERT_EQ(r.size(), 8u);
  // The non-numeric "Main" yields location 0, and "-1" is kept as -1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i].location_number, i < 4 ? 0 : -1) << i;
}

TEST_F(ArchiveDatabase, IndexGenerationTraceNamesEverySeries) {
  // With trace on, there is one <br> line per series, and each line ends with its series number
  // and location ("FS").
  std::string body = page("kv1=idxgen", "1");
  EXPECT_EQ(countOf(body, "<br>\n"), 10u);
  EXPECT_NE(body.find("Pat SMITH^JOHN, Stu QX STUDY 1 ("), std::string::npos);
  EXPECT_NE(body.find("), Ser QX SERIES 3 CT # 3  FS 5<br>\n"), std::string::npos);
  EXPECT_NE(body.find("), Ser QX SERIES 2 MR # 2  FS 2<br>\n"), std::string::npos);
}

TEST_F(ArchiveDatabase, ShorterIndexReplacesALongerOneAndNoLocationsGiveAnEmptyIndex) {
  // A longer stale file of 25 records plus 5 bytes must not leave its tail behind. Afterwards the
  // file is exactly 10 records long.
  fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", std::string(25 * 768 + 5, 'Z'));
  page("kv1=idxgen");
  EXPECT_EQ(readFile(indexFile()).size(), 10u * 768);

  // Empty locations still write the file, now with zero bytes.
  fx.writeConf("DatabaseLocations.conf", "");
  EXPECT_EQ(page("kv1=idxgen"),
            "<HEADER_HTML>\nWrite 0 records to file d:\\HalvornRoot\\FDB\\dblocations.dat\n<FOOTER_HTML>\n");
  EXPECT_EQ(readFile(indexFile()).size(), 0u);
}

TEST_F(ArchiveDatabase, WriteFailureIsReportedAndLeavesNoTemporaryFile) {
  // The index path is taken by a directory: the new file cannot be put there.
  std::filesystem::create_directories(indexFile() + "/keep");
  // The count line comes first and the failure follows. The page says the old index is kept, the
  // blocking directory survives, and no other file is left in FDB.
  std::string body = page("kv1=idxgen");
  EXPECT_NE(body.find("Write 10 records to file d:\\HalvornRoot\\FDB\\dblocations.dat\n"
                      "Could not write the series index file d:\\HalvornRoot\\FDB\\dblocations.dat: "),
            std::string::npos);
  EXPECT_NE(body.find("; the previous index is unchanged<BR>\n<FOOTER_HTML>\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(indexFile() + "/keep"));
  EXPECT_EQ(listDirectory(fx.root() + "/FDB"), std::vector<std::string>{"dblocations.dat"});

  // No index root at all.
  std::filesystem::remove_all(fx.root() + "/FDB");
  // With FDB gone, writing fails the same way.
  body = page("kv1=idxgen");
  EXPECT_NE(body.find("Could not write the series index file d:\\HalvornRoot\\FDB\\dblocations.dat: "),
            std::string::npos);
}

TEST_F(ArchiveDatabase, RecreatingLocationIndexesLeavesTheSeriesIndexAlone) {
  // idxgen2 only rebuilds each location's own index. The "old" marker shows the series index is
  // never rewritten.
  fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", "old");
  EXPECT_EQ(page("kv1=idxgen2"),
            "<HEADER_HTML>\n"
            "Recreating index for DISK_A, d:\\Archive\\A...<BR>\n"
            "Recreating index for DISK_B, d:\\Archive\\B...<BR>\n"
            "<FOOTER_HTML>\n");
  EXPECT_EQ(readFile(indexFile()), "old");
}

TEST_F(ArchiveDatabase, IndexQueryOverAGeneratedIndex) {
  // Check box numbers are record positions in the index. fs=-1 searches every location; fs=5 with
  // series 2 gives records 1 (DOE) and 4 (SMITH).
  page("kv1=idxgen");
  // An open date range, so dates filter nothing out.
  const std::string open = "&studate_min=1900-01-01&studate_max=2099-12-31";
  EXPECT_EQ(checkBoxNumbers(page("qryex=1&fs=-1&patient_name=smith" + open)), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(checkBoxNumbers(page("qryex=1&fs=2" + open)), (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(checkBoxNumbers(page("qryex=1&fs=5&series_number=2" + open)), (std::vector<int>{1, 4}));
  // "Ignoring case" holds for every letter, not only A to Z.
  EXPECT_EQ(checkBoxNumbers(page("qryex=1&fs=-1&patient_name=%C3%BCller" + open)), (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(checkBoxNumbers(page("qryex=1&fs=-1&patient_name=m%C3%9Cller" + open)),
            (std::vector<int>{6, 7, 8, 9}));
}

TEST_F(ArchiveDatabase, FilesystemQueryListsAMediumWithSeriesKeyCheckBoxes) {
  // A medium with a DICOMDIR holding 2 patients × 3 series, which gives 6 rows.
  ASSERT_TRUE(runQxgen({"--out", fx.drives() + "/d/Media/CD1", "--patients", "2", "--studies", "1", "--series", "3",
                        "--images", "1", "--seed", "7", "--names", "ALPHA^A,BETA^B", "--dicomdir", "--rows", "8",
                        "--cols", "8"}));
  // %5C is a backslash, so fs names d:\Media\CD1.
  std::string body = page("qryexcd=1&fs=d:%5CMedia%5CCD1");
  EXPECT_EQ(countOf(body, "<tr>"), 6u);
  // On a medium, check box ids carry the series key (a "2.25." UID) instead of a record number.
  EXPECT_EQ(countOf(body, "<tr><td><input type=\"checkbox\" id=\"cb_2.25."), 6u);
  size_t alpha = body.find("<td>ALPHA^A</td><td>QX STUDY 1</td>");
  size_t beta = body.find("<td>BETA^B</td><td>QX STUDY 1</td>");
  ASSERT_NE(alpha, std::string::npos);
  ASSERT_NE(beta, std::string::npos);
  EXPECT_LT(alpha, beta);
  // Six data columns after the check box, no location; the series number last.
  std::string firstRow = body.substr(body.find("<tr>"), body.find('\n', body.find("<tr>")) - body.find("<tr>"));
  EXPECT_EQ(countOf(firstRow, "<td>"), 7u) << firstRow;
  // The last 15 characters hold the series number, 1, in the final cell.
  EXPECT_EQ(firstRow.substr(firstRow.size() - 15), "</td><td>1</td>") << firstRow;
  // id and name carry the same key.
  size_t id = body.find("id=\"cb_");
  // The key begins 7 characters after the match, past `id="cb_`, and runs to the closing quote.
  std::string key = body.substr(id + 7, body.find('"', id + 7) - id - 7);
  EXPECT_NE(body.find("id=\"cb_" + key + "\" name=\"cb_" + key + "\" aria-label=\"Select ALPHA^A, series 1 "),
            std::string::npos);
  // After the table come the receiver list and the CD buttons, which echo the medium's path.
  const std::string tail = "<TABLE_FOOTER>\n<QRY>\n<option value=\"0\">STORE_A\n<QRY_SEND_END>\n"
                           "<QRY_BUTTONS_CD fs=d:\\Media\\CD1>\n<FOOTER_HTML>\n";
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  EXPECT_LT(body.find("<DB_LISTVIEW_HEADER_CD>\n"), body.find("<tr>"));
  // Nothing was written onto the medium.
  for (const auto& entry : std::filesystem::directory_iterator(fx.drives() + "/d/Media/CD1"))
    EXPECT_TRUE(entry.path().filename() == "DICOMDIR" || entry.is_directory()) << entry.path();

  // A longer directory is refused, not cut (a cut path names another one).
  body = page("qryexcd=1&fs=d:%5CMedia%5CCD1%5Cextra");
  // d:\Media\CD1\extra has 18 characters against a limit of 15.
  EXPECT_EQ(body, "<HEADER_HTML>\nField fs refused: the path has 18 characters, more than 15<br>\n<FOOTER_HTML>\n");

  // A directory that is not there says so and offers nothing to act on.
  body = page("qryexcd=1&fs=d:%5CMedia%5CCD9");
  EXPECT_EQ(body,
            "<HEADER_HTML>\n<p class=\"message\">There is no directory d:\\Media\\CD9: check the drive letter and the "
            "path.</p>\n<FOOTER_HTML>\n");
}

TEST_F(ArchiveDatabase, ReplaceQueryListsTheSeriesOfMarkedPatients) {
  // Two patients; only the name containing '*' counts as marked.
  ASSERT_TRUE(runQxgen({"--out", fx.drives() + "/d/Repl", "--patients", "2", "--studies", "1", "--series", "2",
                        "--images", "1", "--seed", "3", "--names", "STAR*ONE,PLAIN^TWO", "--rows", "8", "--cols",
                        "8"}));
  // With trace on, each series that qualifies gets a "fits" line.
  std::string body = page("qryexrep=1&directory=d:%5CRepl", "1");
  EXPECT_EQ(countOf(body, "<tr>"), 2u);
  EXPECT_EQ(countOf(body, "<td>STAR*ONE</td>"), 2u);
  EXPECT_EQ(body.find("PLAIN^TWO"), std::string::npos);
  EXPECT_NE(body.find("Series 1 QX SERIES 1 CT fits<br>\n"), std::string::npos);
  // The rows act on nothing: no check box, no location.
  EXPECT_NE(body.find("<tr><td></td><td>STAR*ONE</td><td>QX STUDY 1</td>"), std::string::npos);
  EXPECT_NE(body.find("<td>QX SERIES 2 CT</td><td>2</td><td></td>\n"), std::string::npos);
  EXPECT_EQ(body.find("checkbox"), std::string::npos);
  EXPECT_NE(body.find("<TABLE_FOOTER>\n<QUERY_REP_FORM_END>\n<FOOTER_HTML>\n"), std::string::npos);
  EXPECT_EQ(body.find("<QRY"), std::string::npos);

  // An empty directory is refused before any search.
  EXPECT_EQ(page("qryexrep=1&directory="), "<HEADER_HTML>\nPlease enter directory!<br>\n<FOOTER_HTML>\n");
}

TEST_F(ArchiveDatabase, AttributeQueryFindsSeriesWithTheirIndexRecords) {
  // Records 0–5 come from location 5, and 6–9 from location 2.
  page("kv1=idxgen");
  std::vector<index_record_t> r = readIndex();
  ASSERT_EQ(r.size(), 10u);

  // Modality of location 2 (B, MR): all four series, records 6..9, last column 2.
  std::string body = page("qryexatt=1&fs=2&att_00080060=mr&att_00100010=");
  // The match ignores case. The empty name field is not a criterion, so only one Search Attribute
  // line appears.
  EXPECT_NE(body.find("Search Attribute: Modality (0008,0060) = 'mr'<br>\n"), std::string::npos);
  EXPECT_EQ(countOf(body, "Search Attribute"), 1u);
  EXPECT_EQ(checkBoxNumbers(body), (std::vector<int>{6, 7, 8, 9}));
  size_t row6 = body.find("<tr><td><input type=\"checkbox\" id=\"cb6\" name=\"cb6\" aria-label=\"Select MÜLLER^ANNA, series ");
  ASSERT_NE(row6, std::string::npos);
  // The first cell after the check box is the patient name; no location column comes before it.
  EXPECT_EQ(body.find("\"/></td><td>MÜLLER^ANNA</td><td>QX STUDY 1</td>", row6),
            body.find("\"/></td>", row6)) << body.substr(row6, 300);
  // The last column is the location number, 2.
  EXPECT_NE(body.find("<td>QX SERIES 2 MR</td><td>2</td><td>2</td>\n"), std::string::npos);
  EXPECT_NE(body.find("<TABLE_FOOTER>\n<QRY>\n<option value=\"0\">STORE_A\n<QRY_SEND_END>\n<QRY_BUTTONS>\n"),
            std::string::npos);
  // Location 5 holds no MR. %3F is '?', which matches one character, so C? finds the six CT
  // series.
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5&att_00080060=MR")), (std::vector<int>{}));
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5&att_00080060=C%3F")), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  // Patient's Sex of location 5: the series of the patients of that sex.
  std::string sex = r[3].patient_extra2;  // SMITH^JOHN
  ASSERT_FALSE(sex.empty());
  std::vector<int> expected;
  for (int i = 0; i < 6; ++i)
    if (sex == r[i].patient_extra2) expected.push_back(i);
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5&att_00100040=" + sex)), expected);

  // Name: substring, and a wildcard pattern that must match the whole value.
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5&att_00100010=smith")), (std::vector<int>{3, 4, 5}));
  // A pattern with '*' must match the whole name: "*john" fits SMITH^JOHN, but "*smith" does not.
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5&att_00100010=*john")), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5&att_00100010=*smith")), (std::vector<int>{}));
  // No criteria: every series with an image.
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5")), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // Two criteria must both hold.
  EXPECT_EQ(checkBoxNumbers(page("qryexatt=1&fs=5&att_00100010=doe&att_00200011=2")), (std::vector<int>{1}));
}

TEST_F(ArchiveDatabase, AttributeQueryWithoutIndexListsRowsWithoutCheckBoxes) {
  // No idxgen has run in this test, so rows say "not indexed" and the footer counts them.
  std::string body = page("qryexatt=1&fs=2&att_00080060=MR");
  EXPECT_TRUE(checkBoxNumbers(body).empty());
  EXPECT_EQ(countOf(body, "<tr><td>not indexed</td><td>MÜLLER^ANNA</td>"), 4u);
  EXPECT_NE(body.find("<TABLE_FOOTER>\n4 series are not in the series index and cannot be selected; regenerate the "
                      "series index to act on them<br>\n<QRY>\n"),
            std::string::npos);
}

TEST_F(ArchiveDatabase, AttributeQueryRefusals) {
  // Each refused query and the whole page it must produce.
  struct Case {
    const char* query;
    std::string body;
  } cases[] = {
      {"qryexatt=1&fs=-1&att_00080060=CT", "<HEADER_HTML>\nPlease select a valid filesystem<br>\n<FOOTER_HTML>\n"},
      {"qryexatt=1&att_00080060=CT", "<HEADER_HTML>\nPlease select a valid filesystem<br>\n<FOOTER_HTML>\n"},
      {"qryexatt=1&fs=9&att_00080060=CT",
       "<HEADER_HTML>\nSearch Attribute: Modality (0008,0060) = 'CT'<br>\n"
       "The database location 9 is not configured (or has no usable Directory)<br>\n<FOOTER_HTML>\n"},
      // "fs" keeps 9 characters: a longer name names no section.
      {"qryexatt=1&fs=1234567890",
       "<HEADER_HTML>\nThe database location 123456789 is not configured (or has no usable Directory)<br>\n"
       "<FOOTER_HTML>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(page(c.query), c.body) << c.query;

  // Malformed and over-long field names and values are refused or cut with a line.
  std::string body = page("qryexatt=1&fs=5&att_0010=x&att_001000100010=y&att_00100010=" + std::string(70, 'A'));
  EXPECT_NE(body.find("The field att_0010 is not of the form att_GGGGEEEE; ignored<br>\n"), std::string::npos);
  EXPECT_NE(body.find("The field att_001000100010 is not of the form att_GGGGEEEE; ignored<br>\n"),
            std::string::npos);
  EXPECT_NE(body.find("The value of att_00100010 is longer than 63 characters; searching for '" +
                      std::string(63, 'A') + "'<br>\n"),
            std::string::npos);
  // No index was built in this test, so no row has a check box.
  EXPECT_EQ(checkBoxNumbers(body).size(), 0u);
}

TEST_F(ArchiveDatabase, AttributeQueryRefusesFieldsBeyondOneHundred) {
  std::string query = "qryexatt=1&fs=5";
  // 102 empty fields, att_00090000 through att_00090065 in hex. The 101st, att_00090064, is the
  // first one ignored.
  for (int i = 0; i < 102; ++i) {
    char name[16];
    snprintf(name, sizeof name, "att_0009%04x", i);
    query += std::string("&") + name + "=";
  }
  std::string body = page(query, "1");
  // One ignored line each for the 101st and 102nd fields, while the trace lists the 100 accepted
  // ones.
  EXPECT_EQ(countOf(body, "More than 100 attribute fields; "), 2u);
  EXPECT_NE(body.find("More than 100 attribute fields; att_00090064 ignored<br>\n"), std::string::npos);
  EXPECT_EQ(countOf(body, "<li>att att_0009"), 100u);
  EXPECT_EQ(countOf(body, "<tr>"), 6u);  // no active criteria: every series
}

}  // namespace
