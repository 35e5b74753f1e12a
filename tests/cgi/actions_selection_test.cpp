// Selection decoding and dispatch of the series actions, run through the
// real binary over a series index file written by the test. The records
// name locations without a database, so the operations only write their
// first lines: enough to see which records and keys were processed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "harness.h"

namespace {

// Each test gets a fresh GatewayFixture; requests go through fx.get and are judged only by the
// text of the page body, so every expected string here must match the output byte for byte,
// including "<br>\n" endings.
class ActionsSelection : public ::testing::Test {
 protected:
  GatewayFixture fx;

  void SetUp() override { fx.writeMarkerTemplate(); }

  // Records P0..P(n-1), series number = record number, location 7 (unknown).
  void writeIndex(int n) const {
    std::string data;
    for (int i = 0; i < n; ++i) {
      // Value-initialised, so every field not set below is zero.
      index_record_t r{};
      copyTextBounded(r.patient_name, ("P" + std::to_string(i)).c_str());
      copyTextBounded(r.study_id, ("S" + std::to_string(i)).c_str());
      copyTextBounded(r.study_key, "1.2.3");
      copyTextBounded(r.series_key, ("1.2.3." + std::to_string(i)).c_str());
      r.series_number = i;
      r.location_number = 7;
      // Records are appended as raw structs with no header, so the file holds n *
      // sizeof(index_record_t) bytes and record k starts at k * sizeof r; this is why the page
      // counts "4 records" after writeIndex(4).
      data.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    // The page reports this file as d:\HalvornRoot\FDB\dblocations.dat, so drives/d under the
    // fixture directory stands for drive d:.
    fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", data);
  }

  // Trace "0" is the default; tests pass "1" when they need the idx[...], Mapped and FDB_filename
  // lines that appear only under trace.
  std::string get(const std::string& query, const std::string& trace = "0") const {
    CgiResult r = fx.get(query, {{"QUORIN_TRACE", trace}});
    // Every request here, successful or refused, is expected to end with exit status 1.
    EXPECT_EQ(r.exitStatus, 1);
    return r.body();
  }
};

TEST_F(ActionsSelection, RecordsRunInFieldOrderAndBothNameListsAreWritten) {
  writeIndex(4);
  // cb3 comes before cb0 in the query, so the record lines must follow the order of the fields,
  // not the numeric order of the records.
  std::string page = get("qryexdata=View&cb3=on&cb0=on");
  EXPECT_NE(page.find("<DUMP_HEADER>\n"), std::string::npos);
  EXPECT_NE(page.find("what=View<br>\n"), std::string::npos);
  EXPECT_NE(page.find("List of All Submitted Form Field Names:"), std::string::npos);
  EXPECT_NE(page.find("<li>idx 3\ncb3\n"), std::string::npos);
  EXPECT_NE(page.find("<li>idx 0\ncb0\n"), std::string::npos);
  EXPECT_NE(page.find("<li>qryexdata\n"), std::string::npos);
  size_t first = page.find("Patient Name P3, Study S3, Series 3<br>\n");
  size_t second = page.find("Patient Name P0, Study S0, Series 0<br>\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  // Location 7 is not configured: said once per record, no database opened.
  EXPECT_EQ(countOf(page, "No database directory for location 7<br>\n"), 2u);
  EXPECT_EQ(page.find("Series load completed"), std::string::npos);
  // "Mapped" lines come only with trace on, and this request runs with trace "0".
  EXPECT_EQ(page.find("Mapped"), std::string::npos);  // trace only
}

// Record numbers are parsed from the text after "cb" and checked against the record count: -1 and
// 4 fall outside 0..3, twenty nines saturate to the int64 maximum 9223372036854775807, and
// 2147483648 shows that the number is not cut to 32 bits.
TEST_F(ActionsSelection, BadRecordNumbersAreSkippedWithALine) {
  writeIndex(4);
  struct Case {
    const char* field;
    const char* line;  // expected, or null when the record is processed
    const char* patient;
  } cases[] = {
      {"cb-1", "Record -1 skipped: not in the series index (4 records)<br>\n", nullptr},
      {"cb4", "Record 4 skipped: not in the series index (4 records)<br>\n", nullptr},
      {"cb99999999999999999999", "Record 9223372036854775807 skipped: not in the series index (4 records)<br>\n",
       nullptr},
      {"cb2147483648", "Record 2147483648 skipped: not in the series index (4 records)<br>\n", nullptr},
      // Names that read as no number count as record 0, like atoi.
      {"cbx", nullptr, "Patient Name P0,"},
      {"cb_x", nullptr, "Patient Name P0,"},
      // Long names are read whole, not cut at 11 characters.
      {"cb0000000000000000003", nullptr, "Patient Name P3,"},
      {"cb%202", nullptr, "Patient Name P2,"},
  };
  // Each case is a separate request, so one bad field cannot hide the result of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    std::string page = get(std::string("qryexdata=Send&") + c.field + "=on");
    if (c.line) {
      EXPECT_NE(page.find(c.line), std::string::npos) << page;
      // A skipped record prints its line only and never a record line.
      EXPECT_EQ(page.find("Patient Name"), std::string::npos);
    } else {
      EXPECT_NE(page.find(c.patient), std::string::npos) << page;
    }
  }
}

// No writeIndex call, so the index file is absent; the check for it comes before the empty export
// path check, which is why "Export path empty" never shows.
TEST_F(ActionsSelection, MissingIndexSkipsEverySelection) {
  std::string page = get("qryexdata=Export&cb0=on&cb1=on", "1");
  EXPECT_NE(page.find("Mapped 0 indexes<br>\n"), std::string::npos);
  EXPECT_EQ(countOf(page, "skipped: the series index d:\\HalvornRoot\\FDB\\dblocations.dat is not available<br>\n"),
            2u);
  EXPECT_EQ(page.find("Export path empty"), std::string::npos);
}

// Under trace the selected numbers come first in field order (2 then 1), then the index file name
// and the count of records mapped, then the lines of each record.
TEST_F(ActionsSelection, TraceLinesOfTheIndexedAction) {
  writeIndex(3);
  std::string page = get("qryexdata=Export&cb2=on&cb1=on", "1");
  EXPECT_NE(page.find("idx[0]=2<br>\nidx[1]=1<br>\n<br>FDB_filename=d:\\HalvornRoot\\FDB\\dblocations.dat<br>\n"
                      "Mapped 3 indexes<br>\n"),
            std::string::npos)
      << page;
  // Export: record line under trace, then the empty export path, per record.
  EXPECT_NE(page.find("idx[0]=2<br>\nPatient Name P2, Study S2, Series 2<br>\nLoading images from ...<BR>\n"
                      "Export path empty<br>\n"),
            std::string::npos)
      << page;
  // Both records reach the export step, each with its own empty-path line.
  EXPECT_EQ(countOf(page, "Export path empty<br>\n"), 2u);
}

// 150 rows are ticked in descending order plus a repeated cb5; the expected 150, not 151 or 100,
// shows that duplicates collapse and nothing stops at a hundred.
TEST_F(ActionsSelection, EveryTickedRowIsProcessedBeyondAHundred) {
  writeIndex(150);
  std::string query = "qryexdata=Export";
  for (int i = 149; i >= 0; --i) query += "&cb" + std::to_string(i) + "=on";
  query += "&cb5=on";  // a repeated name is one selection
  std::string page = get(query);
  EXPECT_EQ(countOf(page, "Export path empty<br>\n"), 150u);
  EXPECT_EQ(countOf(page, "<li>idx "), 150u);
}

TEST_F(ActionsSelection, OnlyTheExactButtonValuesRunAnOperation) {
  writeIndex(2);
  // Matching is exact and case-sensitive; "View%20" decodes to "View" with a trailing space, and
  // that also fails to match.
  for (const char* what : {"view", "EXPORT", "send", "Delete", "View%20"}) {
    SCOPED_TRACE(what);
    std::string page = get(std::string("qryexdata=") + what + "&cb1=on");
    // The field name list is still written even when no operation runs.
    EXPECT_NE(page.find("<li>idx 1\ncb1\n"), std::string::npos);
    EXPECT_EQ(page.find("Patient Name"), std::string::npos);
    EXPECT_EQ(page.find("Export path empty"), std::string::npos);
  }
}

TEST_F(ActionsSelection, SendRefusesAReceiverWithoutCommand) {
  writeIndex(1);
  // Position 0 is a receiver with Command but no SendCommand; position 1 has a SendCommand, yet no
  // case here selects it.
  fx.writeConf("receivers.conf",
               "[first]\nCommand=x\n[second]\nSendCommand=echo-nothing\n");
  struct Case {
    const char* selection;
    const char* line;
  } cases[] = {
      {"", "AET selection empty<br>\n"},
      {"0", "Receiver at position 0 has no SendCommand<br>\n"},
      {"5", "No receiver at position 5<br>\n"},
      {"-1", "No receiver at position -1<br>\n"},
      {"abc", "Receiver at position 0 has no SendCommand<br>\n"},
  };
  // "abc" reads as position 0, like the record names above, so it gives the same line as "0".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    std::string page = get(std::string("qryexdata=Send&cb0=on&AET_selection=") + c.selection);
    // The record line comes before the receiver check, so it appears even when the send is
    // refused.
    EXPECT_NE(page.find("Patient Name P0, Study S0, Series 0<br>\n"), std::string::npos);
    EXPECT_NE(page.find(c.line), std::string::npos) << page;
    EXPECT_EQ(page.find("Send command"), std::string::npos);
    EXPECT_EQ(page.find("Series send completed"), std::string::npos);
  }
}

TEST_F(ActionsSelection, DirectoryKeysAndTheirTraceLines) {
  // Without trace: no name list, one operation per key (the empty key too).
  std::string page = get("qrycddata=Send&cb_1.2.3=on&cb_=on&other=1&fs=d:\\nowhere");
  EXPECT_NE(page.find("<DUMP_HEADER>\n<details class=\"diag\"><summary>Request details</summary>\nwhat=Send<br>\n"),
            std::string::npos);
  EXPECT_EQ(page.find("<ul>"), std::string::npos);
  EXPECT_EQ(page.find("List of All Submitted"), std::string::npos);
  EXPECT_EQ(countOf(page, "AET selection empty<br>\n"), 2u);

  page = get("qrycddata=Send&cb_1.2.3=on&cb_=on&other=1", "1");
  EXPECT_NE(page.find("<ul>\n<li>qrycddata\n<li>idx 1.2.3\ncb_1.2.3\n<li>idx \ncb_\n<li>other\n</ul>\n"),
            std::string::npos)
      << page;
  // Under trace the key list is printed in full, then again per key before its search, so
  // idx[0]=1.2.3 appears twice.
  EXPECT_NE(page.find("idx[0]=1.2.3<br>\nidx[1]=<br>\nidx[0]=1.2.3<br>\nLoading images from ...<BR>\n"),
            std::string::npos)
      << page;
}

TEST_F(ActionsSelection, OverlongDirectoryKeysAreRefused) {
  // 64 characters is the largest key accepted; only the 65-character key is refused, so one export
  // still runs.
  std::string key64(64, '1'), key65(65, '2');
  std::string page = get("qrycddata=Export&cb_" + key64 + "=on&cb_" + key65 + "=on");
  EXPECT_NE(page.find("Selection " + key65 + " refused: a series key has at most 64 characters<br>\n"),
            std::string::npos);
  EXPECT_EQ(countOf(page, "Export path empty<br>\n"), 1u);
}

TEST_F(ActionsSelection, NoDirectoryIsSaidPerKey) {
  // With no fs field there is no directory to search, and each key gets its own line in field
  // order.
  std::string page = get("qrycddata=View&cb_1.2=on&cb_3.4=on");
  EXPECT_NE(page.find("No directory to search for series 1.2<br>\nNo directory to search for series 3.4<br>\n"),
            std::string::npos)
      << page;
}

}  // namespace

namespace {

// The checks before the series search, per operation: an empty export path
// or receiver choice ends the operation with its line, once per selection,
// before any database is opened.
TEST_F(ActionsSelection, EmptyExportPathAndReceiverChoicePerOperation) {
  writeIndex(2);
  struct Case {
    const char* query;
    const char* line;
    // Without trace, only Send over index rows prints the record line before the check stops it.
    bool recordLine;  // "Patient Name ..." without trace
  } cases[] = {
      {"qryexdata=Export&cb0=on&cb1=on", "Export path empty<br>\n", false},
      {"qrycddata=Export&cb_1.2=on&cb_3.4=on&fs=d:\\x", "Export path empty<br>\n", false},
      {"qryexdata=Send&cb0=on&cb1=on&AET_selection=", "AET selection empty<br>\n", true},
      {"qrycddata=Send&cb_1.2=on&cb_3.4=on&fs=d:\\x", "AET selection empty<br>\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string page = get(c.query);
    EXPECT_EQ(countOf(page, c.line), 2u) << page;
    EXPECT_EQ(countOf(page, "Patient Name "), c.recordLine ? 2u : 0u);
    // These checks stop each operation before any location is looked up.
    EXPECT_EQ(page.find("No database directory"), std::string::npos);
    EXPECT_EQ(page.find("completed"), std::string::npos);
  }
}

// A button pressed with nothing ticked says what to tick, for index rows
// and for directory rows alike.
TEST_F(ActionsSelection, NothingTickedSaysWhatToTick) {
  writeIndex(2);
  struct Case {
    const char* query;
    const char* says;
  };
  const Case cases[] = {
      {"qryexdata=View", "No series ticked: tick the rows of the series to view in the result list, then press View"},
      {"qryexdata=Send&AET_selection=0", "tick the rows of the series to send in the result list, then press Send"},
      {"qryexdata=Export&export_path=d%3A%5Cx", "tick the rows of the series to export"},
      {"qrycddata=View&fs=d%3A%5Cmedium", "No series ticked"},
  };
  for (const Case& c : cases) EXPECT_NE(get(c.query).find(c.says), std::string::npos) << c.query;
  // With a row ticked, the hint must not appear, so it cannot be printed on every page.
  EXPECT_EQ(get("qryexdata=View&cb1=on").find("No series ticked"), std::string::npos);
}

}  // namespace
