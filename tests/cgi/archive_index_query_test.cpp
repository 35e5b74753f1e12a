// The index query over series index files written by the test, the send
// options below its list, and the query form pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "harness.h"

namespace {

struct Rec {
  const char* patient;
  const char* studyDescription;
  const char* date;
  const char* studyId;
  const char* seriesDescription;
  int seriesNumber;
  int location;
};

// Zero-initialising first leaves every byte after each copied text zero, so each text ends inside
// its own field. The study and series keys are the same fixed values for every record, so no test
// here can tell records apart by key.
index_record_t makeRecord(const Rec& r) {
  index_record_t x{};
  copyTextBounded(x.patient_name, r.patient);
  copyTextBounded(x.study_description, r.studyDescription);
  copyTextBounded(x.study_date, r.date);
  copyTextBounded(x.study_id, r.studyId);
  copyTextBounded(x.series_description, r.seriesDescription);
  copyTextBounded(x.study_key, "1.2.840.1");
  copyTextBounded(x.series_key, "1.2.840.1.1");
  x.series_number = r.seriesNumber;
  x.location_number = r.location;
  return x;
}

// Builds the exact row text expected for record number n, with nothing escaped, so it only serves
// records whose texts hold no HTML-special characters. The checkbox id and name both carry n, and
// the aria label joins patient, series number and series description.
std::string rowOf(int n, const Rec& r) {
  return "<tr><td><input type=\"checkbox\" id=\"cb" + std::to_string(n) + "\" name=\"cb" + std::to_string(n) +
         "\" aria-label=\"Select " + r.patient + ", series " + std::to_string(r.seriesNumber) + " " +
         r.seriesDescription + "\"/></td><td>" + r.patient + "</td><td>" + r.studyDescription + "</td><td>" + r.date + "</td><td>" +
         r.studyId + "</td><td>" + r.seriesDescription + "</td><td>" + std::to_string(r.seriesNumber) +
         "</td><td>" + std::to_string(r.location) + "</td>\n";
}

// The trailing comment on each entry is its record number in the file. The entries pair
// near-misses: SMITH and Goldsmith share a substring, abc, ABC and abcd differ by case or length,
// record 3 has series number 0, record 4 location 0 and record 5 an empty study date.
const std::vector<Rec> kRecords = {
    {"SMITH^JOHN", "CT HEAD", "20240101", "abc", "Axial", 1, 2},        // 0
    {"Goldsmith^Ann", "mr knee", "20241231", "ABC", "Sagittal T1", 2, 2},  // 1
    {"JONES^MARY", "Chest", "20231231", "abcd", "Lung window", 3, 5},     // 2
    {"jones^peter", "chest ct", "20250101", "S9", "SCOUT", 0, 5},         // 3
    {"MÜLLER^ANNA", "Abdomen", "20240615", "S10", "portal venous", 3, 0}, // 4
    {"NODATE^X", "none", "", "S11", "none", 4, 2},                        // 5
};

class ArchiveIndexQuery : public ::testing::Test {
 protected:
  GatewayFixture fx;

  void SetUp() override {
    // The send options marker gets a pattern filled once per receiver. The two receiver sections
    // yield the options expected at the page's end: value 0 for STORE_A and 1 for STORE_B, in
    // section order.
    fx.writeMarkerTemplate({{"QRY_SEND_OPTIONS", "<option value=\"$key$\">$value$\n"}});
    fx.writeConf("receivers.conf", "[STORE_A]\nCommand=a\n[STORE_B]\nCommand=b\n");
  }

  std::string indexFile() const { return fx.root() + "/FDB/dblocations.dat"; }

  // Writes each record as the raw memory image of index_record_t, back to back in vector order, so
  // record n starts at n times sizeof(index_record_t). The tail is appended unchanged, which lets
  // a test add a partial record.
  void writeIndex(const std::vector<Rec>& records, const std::string& tail = "") const {
    std::string data;
    for (const Rec& r : records) {
      index_record_t x = makeRecord(r);
      data.append(reinterpret_cast<const char*>(&x), sizeof x);
    }
    // The trace test expects the program to report this file as
    // d:\HalvornRoot\FDB\dblocations.dat.
    fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", data + tail);
  }

  // A query with every criterion open unless given.
  std::string query(const std::string& criteria, const std::string& trace = "0") const {
    // The defaults come before the criteria, and a repeated field name keeps its first value, so
    // criteria passed here cannot change the dates or fs. Tests that vary those write the whole
    // query themselves.
    std::string q = "qryex=Search&studate_min=1900-01-01&studate_max=2099-12-31&fs=-1&" + criteria;
    // QUORIN_TRACE set to 1 adds the trace lines that TraceShowsCriteriaPathAndCount checks; the
    // default 0 keeps them out of the page.
    CgiResult r = fx.get(q, {{"QUORIN_TRACE", trace}});
    EXPECT_EQ(r.exitStatus, 1);
    return r.body();
  }
};

TEST_F(ArchiveIndexQuery, OpenCriteriaListEveryDatedRecordInFileOrderWithSendOptionsAndButtons) {
  writeIndex(kRecords);
  std::string page = query("");
  // With a from date of 1900-01-01, record 5 and its empty study date fall outside the range. The
  // five dated records remain, numbered by their place in the file.
  EXPECT_EQ(checkBoxNumbers(page), (std::vector<int>{0, 1, 2, 3, 4}));  // 5 has no study date
  EXPECT_NE(page.find(rowOf(0, kRecords[0])), std::string::npos);
  EXPECT_NE(page.find(rowOf(4, kRecords[4])), std::string::npos);
  // The page must end exactly like this: footer marker, count, one option per receiver in
  // receivers.conf order, send end marker, buttons and footer.
  const std::string tail =
      "<TABLE_FOOTER>\n<p class=\"count\">5 series found.</p>\n<QRY>\n<option value=\"0\">STORE_A\n"
      "<option value=\"1\">STORE_B\n<QRY_SEND_END>\n<QRY_BUTTONS>\n<FOOTER_HTML>\n";
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
  // The list header marker must come before the first row.
  EXPECT_LT(page.find("<DB_LISTVIEW_HEADER>\n"), page.find("<tr>"));
  EXPECT_EQ(page.find("Query attributes"), std::string::npos);  // trace only
}

// Each case lists the record numbers it should find. smith finds SMITH^JOHN and Goldsmith^Ann, so
// names match anywhere in the text, ignoring case. study_id=abc finds only record 0, not ABC or
// abcd, so the study id must match exactly. Both date bounds are inclusive: 2024-01-01 to
// 2024-12-31 keeps 20240101 and 20241231.
TEST_F(ArchiveIndexQuery, EachCriterionFiltersAsSpecified) {
  writeIndex(kRecords);
  struct Case {
    const char* criteria;
    std::vector<int> expected;
  } cases[] = {
      {"patient_name=smith", {0, 1}},
      {"patient_name=JONES", {2, 3}},
      {"patient_name=%C3%9C", {4}},  // bytes beyond ASCII compare as they are
      {"study_description=CHEST", {2, 3}},
      {"study_description=ct", {0, 3}},
      {"series_description=t1", {1}},
      {"study_id=abc", {0}},
      {"study_id=ABC", {1}},
      {"series_number=3", {2, 4}},
      {"series_number=x", {3}},  // no digits: series number 0
      {"fs=5", {2, 3}},
      {"fs=2", {0, 1}},
      {"fs=", {4}},  // empty location choice: location 0
      {"fs=0", {4}},
      {"studate_min=2024-01-01&studate_max=2024-12-31", {0, 1, 4}},  // inclusive
      {"studate_min=&studate_max=2024-06-15", {0, 2, 4, 5}},  // undated too
      {"studate_min=2024-01-01&studate_max=", {}},  // empty maximum: only undated
      {"studate_min=&studate_max=", {5}},
      {"patient_name=jones&study_description=ct&fs=5", {3}},
      {"patient_name=nobody", {}},
  };
  for (const Case& c : cases) {
    // Later fields of the same name do not override: put the case first.
    std::string q = std::string("qryex=Search&") + c.criteria +
                    "&studate_min=1900-01-01&studate_max=2099-12-31&fs=-1";
    CgiResult r = fx.get(q);
    // Streaming the criteria names the failing case in the test output.
    EXPECT_EQ(checkBoxNumbers(r.body()), c.expected) << c.criteria;
  }
}

// Ten records have HIT^ME at positions 2 and 7. The rows come out as cb2 and cb7, not cb0 and cb1,
// so a checkbox carries the record's position in the index, not its row on the page.
TEST_F(ArchiveIndexQuery, CheckBoxesCarryRecordNumbersWithGaps) {
  std::vector<Rec> records;
  for (int i = 0; i < 10; ++i)
    records.push_back({i == 2 || i == 7 ? "HIT^ME" : "OTHER^ONE", "d", "20240101", "s", "x", i, 1});
  writeIndex(records);
  std::string page = query("patient_name=hit");
  EXPECT_EQ(checkBoxNumbers(page), (std::vector<int>{2, 7}));
  EXPECT_NE(page.find("id=\"cb2\" name=\"cb2\""), std::string::npos);
  EXPECT_NE(page.find("id=\"cb7\" name=\"cb7\""), std::string::npos);
}

TEST_F(ArchiveIndexQuery, TruncatedOrMissingIndexIsReadSafely) {
  // No file: no rows, no error text.
  std::string page = query("");
  EXPECT_TRUE(checkBoxNumbers(page).empty());
  // With no file, the header marker is followed directly by the footer and a zero count, and the
  // page adds a hint to build the index.
  EXPECT_NE(page.find("<DB_LISTVIEW_HEADER>\n<TABLE_FOOTER>\n<p class=\"count\">0 series found.</p>\n"),
            std::string::npos);
  EXPECT_NE(page.find("The series index holds no series: build it with Build index (Maintenance menu)."), std::string::npos);

  // Shorter than one record.
  fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", std::string(500, 'A'));
  EXPECT_TRUE(checkBoxNumbers(query("")).empty());

  // Two whole records and a partial third: the partial one is ignored.
  index_record_t third = makeRecord(kRecords[2]);
  // Two whole records are followed by the first 700 bytes of the third's memory image; only
  // records 0 and 1 may be listed.
  writeIndex({kRecords[0], kRecords[1]}, std::string(reinterpret_cast<const char*>(&third), 700));
  EXPECT_EQ(checkBoxNumbers(query("")), (std::vector<int>{0, 1}));
}

TEST_F(ArchiveIndexQuery, FieldsWithoutTerminatorStayWithinTheirField) {
  // A file not written by this program: texts filling their whole field.
  index_record_t r{};
  // Filling every byte with 'A', the numbers included, leaves no terminator in any text field. The
  // two numbers and the date are then set so that the record passes the default query.
  memset(&r, 'A', sizeof r);
  r.series_number = 1;
  r.location_number = 1;
  // Nine bytes copy the eight date characters and their terminator.
  memcpy(r.study_date, "20240101", 9);
  fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", std::string(reinterpret_cast<char*>(&r), sizeof r));
  // patient_name=a matches the all-'A' name because names compare ignoring case.
  std::string page = query("patient_name=a");
  ASSERT_EQ(checkBoxNumbers(page), (std::vector<int>{0}));
  // Patient name and study description must each show as 68 'A's in adjacent cells, so neither
  // text runs on into the field after it.
  EXPECT_NE(page.find("<td>" + std::string(68, 'A') + "</td><td>" + std::string(68, 'A') + "</td>"),
            std::string::npos);
}

TEST_F(ArchiveIndexQuery, ValuesAreEscapedInRows) {
  // The characters <, >, &, " and ' each appear in some field, so the row must show all five as
  // entities.
  writeIndex({{"<b>EVIL</b>", "a&b", "20240101", "\"q\"", "x'y", 1, 1}});
  std::string page = query("");
  EXPECT_NE(page.find("<td>&lt;b&gt;EVIL&lt;/b&gt;</td><td>a&amp;b</td><td>20240101</td><td>&quot;q&quot;</td>"
                      "<td>x&#39;y</td>"),
            std::string::npos);
  EXPECT_EQ(page.find("<b>EVIL"), std::string::npos);
}

TEST_F(ArchiveIndexQuery, ShortDateGivesAMessageAndNoRows) {
  writeIndex(kRecords);
  // One query has a from date with a one-digit month and day, the other a to date of only a year.
  // Each must be rejected before any record is listed.
  for (const char* q : {"qryex=1&fs=-1&studate_min=2024-1-1&studate_max=2099-12-31",
                        "qryex=1&fs=-1&studate_min=1900-01-01&studate_max=2099"}) {
    CgiResult r = fx.get(q);
    std::string page = r.body();
    EXPECT_NE(page.find("is not of the form YYYY-MM-DD; no series listed<br>\n"), std::string::npos) << q;
    EXPECT_TRUE(checkBoxNumbers(page).empty()) << q;
    // The buttons are still written, so the form stays usable after the message.
    EXPECT_NE(page.find("<QRY_BUTTONS>\n"), std::string::npos) << q;
  }
}

TEST_F(ArchiveIndexQuery, TraceShowsCriteriaPathAndCount) {
  writeIndex(kRecords);
  std::string page = query("patient_name=smith", "1");
  // The trace lists every criterion in a fixed order, empty ones included. It shows the patient
  // name upper-cased although the query gave smith.
  EXPECT_NE(page.find("Query attributes:<br>\npatient_name='SMITH', study_description='', "
                      "series_description='', study_id='', studate_min='1900-01-01', "
                      "studate_max='2099-12-31', series_number='', fs='-1'<br>\n<br>\n"),
            std::string::npos);
  EXPECT_NE(page.find("<br>FDB_filename=d:\\HalvornRoot\\FDB\\dblocations.dat<br>\n"), std::string::npos);
  // Six is the number of whole records written from kRecords.
  EXPECT_NE(page.find("Mapped 6 indexes<br>\n"), std::string::npos);
  // Each receiver gets a trace line starting with its index; only the first is checked.
  EXPECT_NE(page.find("0 - mydb.section=STORE_A, num_items=1\n"), std::string::npos);
}

// The index query form ends with the state of the series index.
const std::string kNoSeriesIndex =
    "<p class=\"freshness\">The series index has not been built yet. "
    "<a href=\"qxportal.exe?kv1=confirm&amp;kv2=idxgen\">Build the series index</a></p>\n";

// Each DatabaseLocations.conf section becomes an option whose value is the section name and whose
// label is its Device, HTML-escaped. Section 5 has no Device and gets an empty label; section 7
// has two Device lines and shows LAST.
TEST(ArchiveQueryForms, FormsCarryTheLocationOptionsInOrder) {
  GatewayFixture fx;
  fx.writeMarkerTemplate();
  fx.writeConf("DatabaseLocations.conf",
               "[2]\nDevice=DISK<2>\nDirectory=d:\\Archive\\A\n"
               "[5]\nDirectory=d:\\Archive\\B\n"
               "[7]\nDevice=FIRST\nDevice=LAST\n");
  const std::string options =
      "<QUERY_FORM_FS>\n<option value=\"2\">DISK&lt;2&gt;\n<option value=\"5\">\n<option value=\"7\">LAST\n"
      "<QUERY_FORM_FS_END>\n";
  struct Case {
    const char* kv1;
    std::string body;
  } cases[] = {
      {"query", "<HEADER_HTML>\n<QUERY_FORM>\n" + options + "<QUERY_FORM_END>\n" + kNoSeriesIndex + "<FOOTER_HTML>\n"},
      {"queryatt", "<HEADER_HTML>\n<QUERY_FORM_ATT>\n" + options + "<QUERY_ATT_FORM_END>\n<FOOTER_HTML>\n"},
      {"queryCD", "<HEADER_HTML>\n<QUERY_FORM_CD>\n<QUERY_FORM_CD_END>\n<FOOTER_HTML>\n"},
      {"queryreplace", "<HEADER_HTML>\n<QUERY_FORM_REPLACE>\n<FOOTER_HTML>\n"},
  };
  for (const Case& c : cases) {
    CgiResult r = fx.get(std::string("kv1=") + c.kv1);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.body(), c.body) << c.kv1;
  }
}

TEST(ArchiveQueryForms, NoLocationsGiveAnEmptyChoice) {
  // No DatabaseLocations.conf is written, so the location block holds only its start and end
  // markers.
  GatewayFixture fx;
  fx.writeMarkerTemplate();
  CgiResult r = fx.get("kv1=query");
  EXPECT_EQ(r.body(), "<HEADER_HTML>\n<QUERY_FORM>\n<QUERY_FORM_FS>\n<QUERY_FORM_FS_END>\n<QUERY_FORM_END>\n" +
                          kNoSeriesIndex + "<FOOTER_HTML>\n");
}

// Every result says how many series it found; an empty one repeats the
// criteria and names the likely cause.
TEST_F(ArchiveIndexQuery, EmptyResultsSayWhy) {
  writeIndex(kRecords);
  struct Case {
    const char* query;
    const char* cause;
  };
  // The three causes are an empty to date, a from date after the to date, and criteria no record
  // meets. The last names the record count in the index, 6.
  const Case cases[] = {
      {"qryex=1&fs=-1&patient_name=jones&studate_min=1900-01-01&studate_max=",
       "The &ldquo;to&rdquo; date is empty: only series without a study date are listed."},
      {"qryex=1&fs=-1&patient_name=jones&studate_min=2025-01-01&studate_max=2020-01-01",
       "The &ldquo;from&rdquo; date 2025-01-01 lies after the &ldquo;to&rdquo; date 2020-01-01."},
      {"qryex=1&fs=-1&patient_name=nobody&studate_min=1900-01-01&studate_max=2099-12-31",
       "No series of the 6 in the series index meets every criterion"},
  };
  for (const Case& c : cases) {
    std::string page = fx.get(c.query).body();
    EXPECT_TRUE(checkBoxNumbers(page).empty()) << c.query;
    EXPECT_NE(page.find("<p class=\"count\">0 series found.</p>"), std::string::npos) << c.query;
    // Every empty result repeats the criteria, starting with the patient name, whatever the cause.
    EXPECT_NE(page.find("No series found for: patient name &ldquo;"), std::string::npos) << page;
    EXPECT_NE(page.find(c.cause), std::string::npos) << c.query << "\n" << page;
  }
  // müller finds MÜLLER: case is ignored for every letter.
  EXPECT_EQ(checkBoxNumbers(query("patient_name=m%C3%BCller")), (std::vector<int>{4}));
  // A non-empty result also states its count: jones finds records 2 and 3.
  EXPECT_NE(query("patient_name=jones").find("<p class=\"count\">2 series found.</p>"), std::string::npos);
}

// A huge result shows one page of rows with the total, and links to the
// pages next to it that carry the criteria.
TEST_F(ArchiveIndexQuery, HugeResultsArePaged) {
  std::string data;
  index_record_t x = makeRecord(kRecords[0]);
  // 100000 copies of record 0, all matching smith, make a result far larger than one page.
  for (int i = 0; i < 100000; ++i) data.append(reinterpret_cast<const char*>(&x), sizeof x);
  fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", data);
  std::string first = query("patient_name=smith");
  std::vector<int> rows = checkBoxNumbers(first);
  // A page holds 2000 rows, numbered 0 to 1999 on the first page.
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(rows.front(), 0);
  EXPECT_EQ(rows.back(), 1999);
  // The listed range counts from 1, while the record numbers start at 0.
  EXPECT_NE(first.find("100000 series found; series 1 to 2000 are listed."), std::string::npos);
  // The Next link repeats every criterion in a fixed order, empty ones included. It writes & as
  // &amp; for HTML and adds start=2000, the 0-based offset of the next page.
  const std::string next = "qxportal.exe?qryex=Search&amp;patient_name=smith&amp;study_description=&amp;"
                           "series_description=&amp;study_id=&amp;studate_min=1900-01-01&amp;"
                           "studate_max=2099-12-31&amp;series_number=&amp;fs=-1&amp;start=2000";
  EXPECT_NE(first.find("<a class=\"button\" href=\"" + next + "\">Next 2000</a>"), std::string::npos) << first.substr(0, 300);
  EXPECT_EQ(first.find("Previous"), std::string::npos);

  std::string link = next;
  // Turns each &amp; back into &; the next line drops everything up to the '?', giving the query
  // string a browser would send.
  for (size_t at; (at = link.find("&amp;")) != std::string::npos;) link.replace(at, 5, "&");
  std::string second = fx.get(link.substr(link.find('?') + 1)).body();
  rows = checkBoxNumbers(second);
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(rows.front(), 2000);
  EXPECT_NE(second.find("series 2001 to 4000 are listed."), std::string::npos);
  EXPECT_NE(second.find(">Previous 2000</a>"), std::string::npos);
  // From offset 99000 only 100000 minus 99000 = 1000 rows remain: a short final page with no Next
  // link.
  std::string last = query("patient_name=smith&start=99000");
  EXPECT_EQ(checkBoxNumbers(last).size(), 1000u);
  EXPECT_EQ(last.find(">Next "), std::string::npos);
}

}  // namespace
