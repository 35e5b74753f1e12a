// hostile_content_test.cpp: markup and script in every text that reaches a
// page from outside the request: DICOM patient names (made with qxgen),
// configuration values (section names, Device, Directory, SendCommand, log
// files, line files) and command output (test center). Every page of the
// console stays well-formed and shows those texts as text; ticked-row names
// with huge, negative or over-long numbers are refused by line, not by a
// broken page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "hostile_page_check.h"
#include "html/page.h"

extern char** environ;

namespace {

using hostile::kAttributeBreak;
using hostile::kAttributeBreakShown;
using hostile::kScript;
using hostile::kScriptShown;

// A directory name that is markup (no '/', which a file name cannot hold).
const std::string kMarkupDir = "<b onmouseover=alert(3)>B";

// Fixture shared by every test of the suite: one GatewayFixture, built once in SetUpTestSuite and
// freed in TearDownTestSuite, holds two generated archives, the configuration files and a send
// script, all seeded with kScript, kAttributeBreak or kMarkupDir. Because the state is shared, a
// test that needs the index runs kv1=idxgen itself rather than counting on an earlier test.
class HostileContent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx = new GatewayFixture;
    fx->installRealTemplate();
    // Archive A gets two patients whose names are the two hostile texts, each with one study of
    // two series of one image, written as UTF-8 (ISO_IR 192) so that the names reach the pages
    // unchanged.
    ASSERT_TRUE(runQxgen({"--out", fx->drives() + "/d/Archive/A", "--patients", "2", "--studies", "1", "--series", "2",
                          "--images", "1", "--seed", "7", "--names", kScript + "," + kAttributeBreak, "--charset",
                          "ISO_IR 192", "--rows", "8", "--cols", "8"}));
    // The second archive sits in the markup directory and has one patient, one series and two
    // images; the apostrophe and the <i> tags in the name are what expectSafe looks for raw.
    ASSERT_TRUE(runQxgen({"--out", fx->drives() + "/d/Archive/" + kMarkupDir, "--patients", "1", "--studies", "1",
                          "--series", "1", "--images", "2", "--seed", "8", "--names", "O'BRIEN^<i>ANN</i>", "--rows",
                          "8", "--cols", "8"}));
    // Both Device labels are hostile, and database 2 points into the markup directory, so the
    // database pages and the tree must escape a label as well as a path.
    fx->writeConf("DatabaseLocations.conf", "[1]\nDevice=" + kScript + "\nDirectory=d:\\Archive\\A\n[2]\nDevice=" +
                                                kAttributeBreak + "\nDirectory=d:\\Archive\\" + kMarkupDir + "\n");
    // A send command that answers with markup on both output streams.
    fx->dir().write("bin/out.txt", kScript + "\n");
    fx->dir().write("bin/err.txt", kAttributeBreak + "\n");
    fx->dir().write("bin/send", "#!/bin/sh\ncat '" + fx->dir().file("bin/out.txt") + "'\ncat '" +
                                    fx->dir().file("bin/err.txt") + "' >&2\n");
    chmod(fx->dir().file("bin/send").c_str(), 0755);
    std::string send = fx->dir().file("bin/send");
    // Two receivers: the first carries hostile text in its section name and in every field, the
    // second has a hostile section name, passes '<b>' to the send script and has an empty
    // EchoCheck.
    fx->writeConf("Receivers.conf", "[" + kScript + "]\nSendCommand=" + send + " A\nLogFile=" + kAttributeBreak +
                                        "\nCommand=" + kScript + "\nProcessName=" + kAttributeBreak + "\n[" +
                                        kAttributeBreak + "]\nSendCommand=" + send + " '<b>'\nEchoCheck=\n");
    fx->writeConf("Destinations.conf", "[" + kAttributeBreak + "]\nHost=" + kScript + "\n");
    fx->writeConf("aetlist.conf", kScript + " host 104\n" + kAttributeBreak + "\n");
    fx->writeConf("STORE1_Rules.conf", "[" + kScript + "]\nDestination=" + kAttributeBreak + "\n");
    fx->writeConf("QR.conf", "[" + kScript + "]\nFile=" + kAttributeBreak + "\n");
    // The use case points at a directory named with markup; the file written next creates that
    // directory on the d: drive.
    fx->writeConf("testcenter_usecases.conf", "d:\\tc\\" + kMarkupDir + "\n" + kScript + "\n");
    fx->dir().write("drives/d/tc/" + kMarkupDir + "/a.dcm", "x");
  }
  static void TearDownTestSuite() {
    delete fx;
    fx = nullptr;
  }

  // Runs a GET with the given trace level; TMPDIR is the fixture directory, so any temporary file
  // stays inside the test's own tree.
  CgiResult page(const std::string& query, const std::string& trace) {
    return fx->get(query, {{"QUORIN_TRACE", trace}, {"TMPDIR", fx->dir().path()}});
  }

  static GatewayFixture* fx;
};
GatewayFixture* HostileContent::fx = nullptr;

// Exit status 1 is what every complete page gives in these tests. checkBalance only switches off
// the tag-balance walk; the raw-markup checks always run.
void expectSafe(const CgiResult& r, const std::string& what, bool checkBalance = true) {
  EXPECT_EQ(r.exitStatus, 1) << what;
  std::string body = r.body();
  if (const char* dump = getenv("HOSTILE_DUMP")) {
    // The counter is static, so dumps from every call in the test program get distinct file names.
    static int n = 0;
    // For a look at the pages by hand.
    std::ofstream(std::string(dump) + "/" + std::to_string(++n) + ".html", std::ios::binary) << what << "\n" << body;
  }
  if (checkBalance) {
    EXPECT_EQ(hostile::htmlProblem(body), "") << what;
  }
  EXPECT_EQ(hostile::rawMarkupProblem(body), "") << what;
  EXPECT_EQ(body.find("<b onmouseover"), std::string::npos) << what;
  EXPECT_EQ(body.find("<i>ANN"), std::string::npos) << what;
}

struct PageCase {
  std::string query;
  std::vector<std::string> mustShow;  // escaped texts the page holds
};

TEST_F(HostileContent, EveryPageShowsOutsideTextsAsText) {
  // The index first: the queries and the series actions read it.
  ASSERT_EQ(page("kv1=idxgen", "0").exitStatus, 1);
  // mustShow lists escaped texts a page must hold; an empty list checks escaping only.
  const std::vector<PageCase> cases = {
      {"kv1=hp", {kScriptShown, kAttributeBreakShown}},
      {"kv1=main", {}},
      {"kv1=rec", {kScriptShown, kAttributeBreakShown}},
      {"kv1=dest", {kScriptShown, kAttributeBreakShown}},
      {"kv1=aet&kv2=STORE1", {kScriptShown, kAttributeBreakShown}},
      {"kv1=qrconf&kv2=QR", {}},
      {"kv1=db", {kScriptShown, kAttributeBreakShown}},
      {"kv1=query", {kScriptShown}},
      {"kv1=queryCD", {}},
      {"kv1=queryatt", {}},
      {"kv1=queryreplace", {}},
      {"kv1=idxgen", {kScriptShown}},
      {"qryex=1&fs=-1&studate_min=1900-01-01&studate_max=2099-12-31", {kScriptShown, kAttributeBreakShown}},
      {"qryex=1&fs=1&patient_name=" + urlEncode("<script>*"), {}},
      {"dbex=1&db_1=on&db_2=on", {kScriptShown, kAttributeBreakShown}},
      {"qryexcd=1&directory=" + urlEncode("d:\\Archive\\A"), {}},
      {"qryexatt=1&fs=1&att_00100010=*", {}},
      {"qryexdata=View&cb0=on&cb1=on", {}},
      {"qryexdata=Export&export_path=" + urlEncode("c:\\temp\\" + kMarkupDir) + "&cb0=on", {}},
      {"qryexdata=Send&AET_selection=0&cb0=on", {}},
      {"kv1=tc", {kScriptShown}},
      {"tc=Run&tuc_0=on&tuc_1=on&aet_0=on&aet_1=on", {kScriptShown, kAttributeBreakShown}},
      {"kv1=restore", {}},
  };
  // Each page runs at trace 0 and 3, because trace output echoes more text into the page, and that
  // text must be escaped too.
  for (const char* trace : {"0", "3"}) {
    for (const PageCase& c : cases) {
      CgiResult r = page(c.query, trace);
      expectSafe(r, c.query + " trace " + trace);
      for (const std::string& shown : c.mustShow)
        EXPECT_NE(r.body().find(shown), std::string::npos) << c.query << " trace " << trace << " lacks " << shown;
    }
  }
}

// The tree closes its lists and forms itself: the page balances as it is.
TEST_F(HostileContent, TreeAndTestCenterPagesAreBalanced) {
  EXPECT_EQ(hostile::htmlProblem(page("kv1=tc", "0").body()), "");
  std::string tree = page("dbex=1&db_1=on&db_2=on", "0").body();
  // Asserting that the tree list is present keeps the balance check from passing on an error page.
  ASSERT_NE(tree.find("<ul class=\"tree\">"), std::string::npos) << tree;
  EXPECT_EQ(hostile::htmlProblem(tree), "") << tree;
}

TEST_F(HostileContent, ImageViewOfEverySeriesInTheTree) {
  std::string tree = page("dbex=1&db_1=on&db_2=on", "0").body();
  std::regex link("href=\"(qxportal\\.exe\\?kv1=dbim[^\"]*)\"");
  int links = 0;
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), link); it != std::sregex_iterator(); ++it) {
    // Hrefs are HTML-escaped, so "&amp;" is turned back into "&" once the program name is cut off,
    // giving a query string the program can read.
    std::string query = std::regex_replace((*it)[1].str().substr(strlen("qxportal.exe?")), std::regex("&amp;"), "&");
    expectSafe(page(query, "1"), query);
    ++links;
  }
  // Five series in all: archive A has 2 patients with 2 series each (4), and the markup archive
  // has 1.
  EXPECT_EQ(links, 5);
}

TEST_F(HostileContent, TickedRowNamesOutOfRange) {
  ASSERT_EQ(page("kv1=idxgen", "0").exitStatus, 1);
  // Names that are negative, just past the 32-bit range (2147483648, -2147483649), 500 digits
  // long, not numbers, empty after the prefix, hex, exponent or an escaped zero byte.
  const std::vector<std::string> names = {
      "cb-5", "cb99999999999", "cb2147483647", "cb2147483648", "cb-2147483648", "cb-2147483649", "cb_" + std::string(500, '7'),
      "cb_" + std::string(500, 'x'), "cb_-1", "cb_99999999999999999999", "cb", "cb_", "cb 1", "cb0x10", "cb1e9", "cb%00"};
  for (const char* action : {"View", "Export", "Send"}) {
    for (const std::string& name : names) {
      // AET_selection and export_path give Send and Export everything else they need, so only the
      // row name can cause a refusal.
      std::string query = std::string("qryexdata=") + action + "&AET_selection=1&export_path=" +
                          urlEncode("c:\\temp\\out") + "&" + name + "=on";
      CgiResult r = page(query, "1");
      expectSafe(r, query);
    }
  }
}

}  // namespace
