// views_config_test.cpp: configuration files as tables, the application
// entity list, file listings and the refusals of the "aet" and "qrconf" pages.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// The part of a page between the frame's head section and its foot.
std::string inner(const std::string& body, const std::string& head, const std::string& foot = "<FOOTER_HTML>\n") {
  // The head is the first match and the foot the last, so a foot that also occurs inside the table
  // does not end it early.
  size_t start = body.find(head);
  size_t end = body.rfind(foot);
  // With either marker missing, or the foot before the head, the whole page follows "<<no
  // frame>>", so a failed comparison shows what was sent.
  if (start == std::string::npos || end == std::string::npos || end < start) return "<<no frame>>" + body;
  // For example, body "x<R>\nab<FOOTER_HTML>\n" with head "<R>\n" gives "ab".
  return body.substr(start + head.size(), end - start - head.size());
}

// The template overrides print headers, cells and AET rows with their fields visible, so tables
// compare as plain text.
class ViewsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.writeMarkerTemplate({
        {"TABLE_HEADER", "<TH $classname$$color$>\n"},
        {"TABLE_CELL", "<CELL $key$=$value$|$color$>\n"},
        {"TABLE_AET", "[$key$|$color$]\n"},
    });
  }
  GatewayFixture fx;
};

// The shade alternates over cell rows without regard to sections: a1 and b1 are shaded, a2 and b2
// are not. A header leaves $color$ unexpanded, and an empty section gives its header and footer
// only.
TEST_F(ViewsConfigTest, IniTablesShadeAcrossSections) {
  fx.writeConf("Receivers.conf", "[A]\na1=1\na2=2\n[B]\nb1=3\nb2=4\n[EMPTY]\n");
  EXPECT_EQ(inner(fx.get("kv1=rec").body(), "<RECEIVERS>\n"),
            "<TH A$color$>\n<CELL a1=1|" + kShade + ">\n<CELL a2=2|>\n<TABLE_FOOTER>\n"
            "<TH B$color$>\n<CELL b1=3|" + kShade + ">\n<CELL b2=4|>\n<TABLE_FOOTER>\n"
            "<TH EMPTY$color$>\n<TABLE_FOOTER>\n");
  // A missing file emits nothing at all.
  EXPECT_EQ(inner(fx.get("kv1=dest").body(), "<DESTINATIONS>\n"), "");
}

// '<', '>' and '&' are escaped in section names and values, and a value holding "$key$" or
// "$color$" keeps those words as written.
TEST_F(ViewsConfigTest, ValuesAreEscapedAndNotExpandedAgain) {
  fx.writeConf("Destinations.conf", "[<S>]\nk=$key$ & $color$ <b>\n");
  EXPECT_EQ(inner(fx.get("kv1=dest").body(), "<DESTINATIONS>\n"),
            "<TH &lt;S&gt;$color$>\n<CELL k=$key$ &amp; $color$ &lt;b&gt;|" + kShade + ">\n<TABLE_FOOTER>\n");
}

// With tracing, a file line opens the table, a section line comes before each header and an item
// line before each cell.
TEST_F(ViewsConfigTest, TraceLinesOfIniTables) {
  fx.writeConf("Destinations.conf", "[S]\nk=v\n");
  std::string body = fx.get("kv1=dest", {{"QUORIN_TRACE", "1"}}).body();
  EXPECT_EQ(inner(body, "<DESTINATIONS>\n"),
            "create_iniload_code>>what='Destinations.conf'\n0 - section=S, num_items=1\n<TH S$color$>\n"
            "  0 - key=k, value=v\n<CELL k=v|" + kShade + ">\n<TABLE_FOOTER>\n");
}

// Lines starting with '#', '|' or '!' are skipped; each kept line keeps its own ending, \n or
// \r\n, and a last line without one has none. The shade alternates over kept lines only.
TEST_F(ViewsConfigTest, AetListKeepsLineEndsAndSkipsComments) {
  fx.writeConf("aetlist.conf", "# comment\nAE1 host 104\n|pipe\n!bang\nAE2 host 105\r\nAE3");
  std::string body = fx.get("kv1=hp").body();
  EXPECT_EQ(inner(body, "<AETS>\n", "<DESTINATIONS>\n"),
            "<TABLE_AET_HEADER>\n[AE1 host 104\n|" + kShade + "]\n[AE2 host 105\r\n|]\n[AE3|" + kShade +
                "]\n<TABLE_FOOTER>\n");
}

// A 300-character line is split at 255: the first row has no line end, and the remaining 45
// characters plus "\n" form the next row.
TEST_F(ViewsConfigTest, AetListLongLinesAndOnlyComments) {
  std::string line(300, 'x');
  fx.writeConf("aetlist.conf", line + "\n");
  EXPECT_EQ(inner(fx.get("kv1=hp").body(), "<AETS>\n", "<DESTINATIONS>\n"),
            "<TABLE_AET_HEADER>\n[" + line.substr(0, 255) + "|" + kShade + "]\n[" + line.substr(255) +
                "\n|]\n<TABLE_FOOTER>\n");
  // A file of comments alone gives the header and footer only.
  fx.writeConf("aetlist.conf", "#a\n|b\n");
  EXPECT_EQ(inner(fx.get("kv1=hp").body(), "<AETS>\n", "<DESTINATIONS>\n"), "<TABLE_AET_HEADER>\n<TABLE_FOOTER>\n");
}

TEST_F(ViewsConfigTest, MissingAetListIsReported) {
  // The message sits between the AETS and DESTINATIONS markers, in place of the table.
  EXPECT_EQ(inner(fx.get("kv1=hp").body(), "<AETS>\n", "<DESTINATIONS>\n"),
            "Can't open 'd:\\HalvornRoot\\conf\\aetlist.conf'\n");
}

// kv2 names the file "<kv2>_Rules.conf"; without kv2 the name is empty and "_Rules.conf" is read.
TEST_F(ViewsConfigTest, RulesPageShowsTheEntitysRulesFile) {
  fx.writeConf("STORE1_Rules.conf", "[R]\nDestination=X\n");
  fx.writeConf("_Rules.conf", "[EMPTYNAME]\n");
  EXPECT_EQ(inner(fx.get("kv1=aet&kv2=STORE1").body(), "<RULES>\n"),
            "<TH R$color$>\n<CELL Destination=X|" + kShade + ">\n<TABLE_FOOTER>\n");
  EXPECT_EQ(inner(fx.get("kv1=aet").body(), "<RULES>\n"), "<TH EMPTYNAME$color$>\n<TABLE_FOOTER>\n");
}

// A name without a rules file (a typing mistake, most often) is named in a
// message, not shown as an empty page.
TEST_F(ViewsConfigTest, RulesPageNamesAMissingRulesFile) {
  // "a%3Cb" decodes to "a<b", which the message shows escaped.
  for (const char* name : {"STORE9", "a%3Cb"}) {
    std::string page = inner(fx.get(std::string("kv1=aet&kv2=") + name).body(), "<RULES>\n");
    const std::string shown = std::string(name) == "a%3Cb" ? "a&lt;b" : name;
    EXPECT_NE(page.find("No " + shown + "_Rules.conf exists"), std::string::npos) << page;
    EXPECT_EQ(page.find("<TH"), std::string::npos) << page;
  }
}

TEST_F(ViewsConfigTest, RulesPageRefusesPathsAndLongNames) {
  // A file outside the configuration directory that a path could reach.
  fx.dir().write("drives/d/HalvornRoot/secret_Rules.conf", "[SECRET]\nk=v\n");
  // Backslashes and slashes, encoded or not, and a drive path are all refused before any file is
  // read.
  for (const char* name : {"..%5Csecret", "../secret", "d:%5CHalvornRoot%5Csecret", "x%2F..%2Fsecret"}) {
    std::string page = inner(fx.get(std::string("kv1=aet&kv2=") + name).body(), "<RULES>\n");
    EXPECT_NE(page.find("Refused"), std::string::npos) << name << page;
    EXPECT_EQ(page.find("SECRET"), std::string::npos) << name;
    EXPECT_EQ(page.find("<TH"), std::string::npos) << name;
  }
  // Dots inside one name lead nowhere: "A..B" and ".." are AE titles whose
  // rules file is a plain name in the configuration directory.
  fx.writeConf("A..B_Rules.conf", "[DOTS]\n");
  fx.writeConf(".._Rules.conf", "[TWODOTS]\n");
  EXPECT_EQ(inner(fx.get("kv1=aet&kv2=A..B").body(), "<RULES>\n"), "<TH DOTS$color$>\n<TABLE_FOOTER>\n");
  EXPECT_EQ(inner(fx.get("kv1=aet&kv2=..").body(), "<RULES>\n"), "<TH TWODOTS$color$>\n<TABLE_FOOTER>\n");
  // 245 characters are refused with a "longer than 244" message, while 200 open the file as usual.
  std::string longName(245, 'A');
  fx.writeConf(longName.substr(0, 200) + "_Rules.conf", "[OK200]\n");
  EXPECT_NE(inner(fx.get("kv1=aet&kv2=" + longName).body(), "<RULES>\n").find("longer than 244"), std::string::npos);
  EXPECT_EQ(inner(fx.get("kv1=aet&kv2=" + longName.substr(0, 200)).body(), "<RULES>\n"),
            "<TH OK200$color$>\n<TABLE_FOOTER>\n");
}

// Only files named by a ConfigFile key in QR.conf are shown. Trailing whitespace is cut, a blank
// line becomes a bare "<br>", '#' lines are dropped and the text is escaped: "<x> & y\t\r\n" turns
// into "&lt;x&gt; &amp; y<br>\n".
TEST_F(ViewsConfigTest, QrConfigPageListsOnlyConfiguredFiles) {
  fx.writeConf("QR.conf", "[Q1]\nConfigFile=d:\\HalvornRoot\\conf\\Q1.cfg\n[Q2]\nConfigFile=d:\\HalvornRoot\\conf\\missing.cfg\n");
  fx.writeConf("Q1.cfg", "abc  \n   \n#comment\n<x> & y\t\r\n");
  fx.writeConf("other.cfg", "SECRET\n");
  EXPECT_EQ(inner(fx.get("kv1=qrconf&kv2=d:%5CHalvornRoot%5Cconf%5CQ1.cfg").body(), "<QRHEADER>\n", "<QR_ADD>\n"),
            "abc<br>\n<br>\n&lt;x&gt; &amp; y<br>\n");
  // Case and separators of Windows paths do not matter.
  EXPECT_EQ(inner(fx.get("kv1=qrconf&kv2=D:/halvornroot/CONF/q1.cfg").body(), "<QRHEADER>\n", "<QR_ADD>\n"),
            "abc<br>\n<br>\n&lt;x&gt; &amp; y<br>\n");
  // Listed but missing: the file's own message.
  EXPECT_EQ(inner(fx.get("kv1=qrconf&kv2=d:%5CHalvornRoot%5Cconf%5Cmissing.cfg").body(), "<QRHEADER>\n", "<QR_ADD>\n"),
            "Can't open 'd:\\HalvornRoot\\conf\\missing.cfg'\n");
  // Not listed: refused, not opened.
  for (const char* path : {"d:%5CHalvornRoot%5Cconf%5Cother.cfg", "", "%2Fetc%2Fpasswd"}) {
    // A file that is not listed, an empty path and a path outside the drive are all refused, so
    // neither SECRET nor passwd text appears.
    std::string page = inner(fx.get(std::string("kv1=qrconf&kv2=") + path).body(), "<QRHEADER>\n", "<QR_ADD>\n");
    EXPECT_NE(page.find("Refused"), std::string::npos) << path;
    EXPECT_EQ(page.find("SECRET"), std::string::npos) << path;
    EXPECT_EQ(page.find("root:"), std::string::npos) << path;
  }
}

}  // namespace
