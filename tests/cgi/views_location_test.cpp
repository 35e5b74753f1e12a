// views_location_test.cpp: database location tables and the QR table.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

// Section 0 is complete, section 1 has no Device but two Directory keys, and section 5 has only a
// Device holding markup.
class ViewsLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.writeMarkerTemplate({
        {"TABLE_DBLOC", "<LOC $key1$|$key2$|$value$|$color$>\n"},
        {"TABLE_DB", "<DB $key1$|$key2$|$value$|$color$>\n"},
        {"TABLE_QR", "<QR $key$|$value$|$color$>\n"},
    });
    fx.writeConf("DatabaseLocations.conf",
                 "[0]\nDevice=DISK0\nDirectory=d:\\A\\0\n[1]\nDirectory=d:\\A\\1\nDirectory=d:\\A\\1b\nOther=x\n"
                 "[5]\nDevice=<5>\n");
  }
  GatewayFixture fx;
};

// For a repeated key the last value is shown (d:\A\1b), a missing key leaves its field empty, and
// the shade falls on rows 0 and 2.
TEST_F(ViewsLocationTest, HomePageLocations) {
  EXPECT_EQ(inner(fx.get("kv1=hp").body(), "<TABLE_DBLOC_HEADER>\n", "<TABLE_FOOTER>\n"),
            "<LOC 0|DISK0|d:\\A\\0|" + kShade + ">\n<LOC 1||d:\\A\\1b|>\n<LOC 5|&lt;5&gt;||" + kShade + ">\n");
}

TEST_F(ViewsLocationTest, DatabasePageSelection) {
  EXPECT_EQ(inner(fx.get("kv1=db").body(), "<TABLE_DB_HEADER>\n", "<TABLE_FOOTER>\n"),
            "<DB 0|DISK0|d:\\A\\0|" + kShade + ">\n<DB 1||d:\\A\\1b|>\n<DB 5|&lt;5&gt;||" + kShade + ">\n");
  // With tracing, each row follows a line with its position, section, device and directory; the
  // positions are 0, 1, 2 even for section 5.
  EXPECT_EQ(inner(fx.get("kv1=db", {{"QUORIN_TRACE", "1"}}).body(), "<TABLE_DB_HEADER>\n", "<TABLE_FOOTER>\n"),
            "0 - mydb.section=0, device=DISK0, directory=d:\\A\\0<br>\n<DB 0|DISK0|d:\\A\\0|" + kShade +
                ">\n1 - mydb.section=1, device=, directory=d:\\A\\1b<br>\n<DB 1||d:\\A\\1b|>\n"
                "2 - mydb.section=5, device=&lt;5&gt;, directory=<br>\n<DB 5|&lt;5&gt;||" + kShade + ">\n");
}

TEST_F(ViewsLocationTest, HomePageLocationTrace) {
  std::string table =
      inner(fx.get("kv1=hp", {{"QUORIN_TRACE", "1"}}).body(), "<TABLE_DBLOC_HEADER>\n", "<TABLE_FOOTER>\n");
  // The home page trace counts every item: section 1 has 3, its two Directory keys and Other.
  EXPECT_EQ(table.substr(0, table.find('<')), "0 - mydb.section=0, num_items=2\n");
  EXPECT_NE(table.find("1 - mydb.section=1, num_items=3\n"), std::string::npos);
}

// The last ConfigFile, b.cfg, is shown; Q2 has none and gets an empty value.
TEST_F(ViewsLocationTest, QrTable) {
  fx.writeConf("QR.conf", "[Q1]\nConfigFile=a.cfg\nConfigFile=b.cfg\n[Q2]\nX=1\n");
  EXPECT_EQ(inner(fx.get("kv1=hp").body(), "<TABLE_QR_HEADER>\n", "<TABLE_FOOTER>\n"),
            "<QR Q1|b.cfg|" + kShade + ">\n<QR Q2||>\n");
  EXPECT_EQ(inner(fx.get("kv1=hp", {{"QUORIN_TRACE", "1"}}).body(), "<TABLE_QR_HEADER>\n", "<TABLE_FOOTER>\n"),
            "0 - mydb.section=Q1, num_items=2\n  0 - name=ConfigFile, value=a.cfg\n"
            "  1 - name=ConfigFile, value=b.cfg\n<QR Q1|b.cfg|" + kShade +
                ">\n1 - mydb.section=Q2, num_items=1\n  0 - name=X, value=1\n<QR Q2||>\n");
}

// A fixture of its own, with no configuration files, so none of SetUp's files are there.
TEST_F(ViewsLocationTest, MissingFilesGiveHeaderAndFooterOnly) {
  GatewayFixture bare;
  bare.writeMarkerTemplate();
  std::string body = bare.get("kv1=hp").body();
  EXPECT_NE(body.find("<TABLE_DBLOC_HEADER>\n<TABLE_FOOTER>\n"), std::string::npos);
  EXPECT_NE(body.find("<TABLE_QR_HEADER>\n<TABLE_FOOTER>\n"), std::string::npos);
}

}  // namespace
