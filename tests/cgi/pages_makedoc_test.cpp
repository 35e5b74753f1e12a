// pages_makedoc_test.cpp: the page builder's action table, the page frame,
// the trace flags and the error line of a missing template.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "harness.h"

namespace {

// The sections the page builder writes itself (the views write others).
const std::set<std::string> kFrameSections = {
    "HEADER_HTML_TOP", "NEW", "AETS", "DESTINATIONS", "DATABASE_LOCATIONS", "QR", "RECEIVERS",
    "ACTIVITIES", "RESOURCES", "FOOTER_HTML", "HEADER_HTML", "RULES", "TESTCENTER", "TESTCENTER_FINI",
    "QRHEADER", "QR_ADD", "DB", "DB_FINI"};

// The frame markers of a marker-template page, in page order.
std::vector<std::string> frameMarkers(const std::string& body) {
  // Keeps only the lines that are a whole "<NAME>" marker whose NAME is one of kFrameSections, in
  // page order. Rows and debug lines are dropped, so
  // "<HEADER_HTML>\n<TABLE_CELL>\nx\n<FOOTER_HTML>\n" gives {HEADER_HTML, FOOTER_HTML}.
  std::vector<std::string> markers;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    // A marker must fill the whole line: text after the '>' does not match, nor does a trailing
    // '\r'. The size check leaves out "<>".
    if (line.size() > 2 && line.front() == '<' && line.back() == '>') {
      std::string name = line.substr(1, line.size() - 2);
      if (kFrameSections.count(name)) markers.push_back(name);
    }
  }
  return markers;
}

using Names = std::vector<std::string>;
// The frame sections of the "hp" page, in order. They are also the tail of the stop and restart
// pages, which append the home page.
const Names kHome = {"HEADER_HTML_TOP", "NEW", "AETS", "DESTINATIONS", "DATABASE_LOCATIONS", "QR",
                     "RECEIVERS", "ACTIVITIES", "RESOURCES", "FOOTER_HTML"};

// Takes a by value, so the caller's list stays unchanged and the copy is returned with b appended.
Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class PagesMakeDocTest : public ::testing::Test {
 protected:
  // Every test starts from the marker template. MissingTemplateGivesOneErrorLine builds its own
  // fixture, which skips this step.
  void SetUp() override { fx.writeMarkerTemplate(); }
  GatewayFixture fx;
};

TEST_F(PagesMakeDocTest, EveryActionWritesItsSectionsInOrder) {
  // "stop" and "restart" run on an empty receivers file: nothing is stopped.
  fx.writeConf("Receivers.conf", "; no receivers\n");
  // Each row pairs a kv1 value with the frame sections its page must hold, in order. For stop and
  // restart, the page's own header and footer come first and then the whole home page.
  const std::vector<std::pair<std::string, Names>> rows = {
      {"hp", kHome},
      {"main", {"HEADER_HTML_TOP", "NEW", "ACTIVITIES", "FOOTER_HTML"}},
      {"rec", {"HEADER_HTML", "RECEIVERS", "FOOTER_HTML"}},
      {"dest", {"HEADER_HTML", "DESTINATIONS", "FOOTER_HTML"}},
      {"aet", {"HEADER_HTML", "RULES", "FOOTER_HTML"}},
      {"stop", concat({"HEADER_HTML", "FOOTER_HTML"}, kHome)},
      {"restart", concat({"HEADER_HTML", "FOOTER_HTML"}, kHome)},
      {"tc", {"HEADER_HTML", "TESTCENTER", "TESTCENTER_FINI", "FOOTER_HTML"}},
      {"qrconf", {"HEADER_HTML", "QRHEADER", "QR_ADD", "FOOTER_HTML"}},
      {"db", {"HEADER_HTML", "DB", "DB_FINI", "FOOTER_HTML"}},
      {"query", {"HEADER_HTML", "FOOTER_HTML"}},
      {"queryCD", {"HEADER_HTML", "FOOTER_HTML"}},
      {"queryatt", {"HEADER_HTML", "FOOTER_HTML"}},
      {"queryreplace", {"HEADER_HTML", "FOOTER_HTML"}},
      {"dbim", {"HEADER_HTML", "FOOTER_HTML"}},
      {"restore", {"HEADER_HTML", "FOOTER_HTML"}},
  };
  for (const auto& [action, sections] : rows) {
    CgiResult r = fx.get("kv1=" + action);
    EXPECT_EQ(r.exitStatus, 1) << action;
    EXPECT_EQ(frameMarkers(r.body()), sections) << action;
    // Checks that the last "<FOOTER_HTML>\n" (14 characters) starts at size - 14, so the body ends
    // with it. The stop page holds two footers, and rfind finds the one at the end.
    EXPECT_EQ(r.body().rfind("<FOOTER_HTML>\n"), r.body().size() - 14) << action << ": nothing after the foot";
  }
  // Actions chosen by their own fields.
  const std::vector<std::pair<std::string, Names>> fieldRows = {
      {"tc=Run", {"HEADER_HTML", "FOOTER_HTML"}},
      {"dbex=Browse", {"HEADER_HTML", "FOOTER_HTML"}},
      {"qryex=Q", {"HEADER_HTML", "FOOTER_HTML"}},
      {"qryexdata=View", {"HEADER_HTML", "FOOTER_HTML"}},
      {"qryexatt=Q", {"HEADER_HTML", "FOOTER_HTML"}},
      {"qryexrep=Q", {"HEADER_HTML", "FOOTER_HTML"}},
      {"qryexcd=Q", {"HEADER_HTML", "FOOTER_HTML"}},
      {"qrycddata=View", {"HEADER_HTML", "FOOTER_HTML"}},
  };
  // These requests are chosen by a field other than kv1. Each page holds only the frame.
  for (const auto& [query, sections] : fieldRows) {
    EXPECT_EQ(frameMarkers(fx.get(query).body()), sections) << query;
  }
}

TEST_F(PagesMakeDocTest, StopAppendsTheHomePageWithLiveChecks) {
  fx.writeConf("Receivers.conf", "");
  // A destination nobody answers: with the check request it is "down".
  fx.writeConf("Destinations.conf", "[NOBODY]\nEchoCheck=NOBODY 127.0.0.1 1\n");
  // The TABLE_DESTINATION section prints each row's key and value, so a destination's state can be
  // found as text.
  fx.writeMarkerTemplate({{"TABLE_DESTINATION", "<DEST $key$ $value$>\n"}});
  std::string body = fx.get("kv1=stop").body();
  // Where the appended home page starts. The stop page's own header must be at 0 and its footer
  // before this point.
  size_t innerHome = body.find("<HEADER_HTML_TOP>\n");
  ASSERT_NE(innerHome, std::string::npos);
  EXPECT_EQ(body.find("<HEADER_HTML>\n"), 0u);
  EXPECT_LT(body.find("<FOOTER_HTML>\n"), innerHome);
  // The search starts at innerHome, so the row must be in the appended home page and not in the
  // stop output.
  EXPECT_NE(body.find("<DEST NOBODY down>\n", innerHome), std::string::npos) << body;
}

TEST_F(PagesMakeDocTest, UnknownActionsWriteAnEmptyBody) {
  // Action names match case-sensitively ("DB" and "HP" are unknown). An empty kv1, an empty query
  // and a kv2 without kv1 give the same result: the header only.
  for (const char* query : {"kv1=DB", "kv1=HP", "kv1=nothing", "kv1=", "", "kv2=check"}) {
    CgiResult r = fx.get(query);
    EXPECT_EQ(r.header(), "Content-type: text/html\r\n\r\n") << query;
    EXPECT_EQ(r.body(), "") << query;
    EXPECT_EQ(r.exitStatus, 1) << query;
  }
}

TEST_F(PagesMakeDocTest, MissingTemplateGivesOneErrorLine) {
  // A fresh fixture with no template written, so opening the template fails and only the error
  // line is written.
  GatewayFixture bare;
  EXPECT_EQ(bare.get("kv1=main").body(),
            "makeDoc>>Error opening config file d:\\HalvornRoot\\conf\\doc_templates_qx.conf\n");
  // Trace flag 1 puts the ConfFile line before the same error line.
  EXPECT_EQ(bare.get("kv1=main", {{"QUORIN_TRACE", "1"}}).body(),
            "makeDoc>>ConfFile 'd:\\HalvornRoot\\conf\\doc_templates_qx.conf'\n"
            "makeDoc>>Error opening config file d:\\HalvornRoot\\conf\\doc_templates_qx.conf\n");
}

TEST_F(PagesMakeDocTest, TraceFlags) {
  // D1 has one entry and D2 none, so D1 yields a header, one TABLE_CELL and a footer, and D2
  // yields a header and a footer only.
  fx.writeConf("Destinations.conf", "[D1]\nX=1\n[D2]\n");
  // Flag 1: the template path first, then the page.
  std::string debug = fx.get("kv1=main", {{"QUORIN_TRACE", "1"}}).body();
  EXPECT_EQ(debug, "makeDoc>>ConfFile 'd:\\HalvornRoot\\conf\\doc_templates_qx.conf'\n"
                   "<HEADER_HTML_TOP>\n<NEW>\n<ACTIVITIES>\n<FOOTER_HTML>\n");
  // Flag 2: one helper name before every row, no debug lines.
  std::string helpers = fx.get("kv1=dest", {{"QUORIN_TRACE", "2"}}).body();
  // With flag 2, the environment dump comes before the page, so the comparison starts at the page
  // header.
  size_t start = helpers.find("<HEADER_HTML>\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(helpers.substr(start), "<HEADER_HTML>\n<DESTINATIONS>\n"
                                   "do_cn_params\n<TABLE_HEADER>\ndo_doc_params\n<TABLE_CELL>\n<TABLE_FOOTER>\n"
                                   "do_cn_params\n<TABLE_HEADER>\n<TABLE_FOOTER>\n<FOOTER_HTML>\n");
  // The ConfFile line belongs to flag 1, so flag 2 alone must not print it.
  EXPECT_EQ(helpers.find("ConfFile"), std::string::npos);
  // Flag 4: the template services name every section they transfer.
  std::string templ = fx.get("kv1=main", {{"QUORIN_TRACE", "4"}}).body();
  // Flag 4 puts an HTML comment naming each section directly before that section's text.
  EXPECT_EQ(templ, "<!-- nv_TransferSection HEADER_HTML_TOP -->\n<HEADER_HTML_TOP>\n"
                   "<!-- nv_TransferSection NEW -->\n<NEW>\n"
                   "<!-- nv_TransferSection ACTIVITIES -->\n<ACTIVITIES>\n"
                   "<!-- nv_TransferSection FOOTER_HTML -->\n<FOOTER_HTML>\n");
}

}  // namespace
