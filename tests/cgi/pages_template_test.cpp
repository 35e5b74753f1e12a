// pages_template_test.cpp: the installation's console template holds every
// section the program writes and frames each page as one HTML document.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string realTemplate() { return readFile(std::string(QX_SOURCE_DIR) + "/install/gateway/conf/doc_templates_qx.conf"); }

// The text of one section of the real template.
std::string section(const std::string& text, const std::string& name) {
  std::string start = "[[" + name + "]]\n";
  size_t at = text.find(start);
  if (at == std::string::npos) return "<<missing>>";
  at += start.size();
  size_t end = text.find("\n[[", at - 1);
  return text.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

TEST(PagesTemplateTest, HoldsEverySection) {
  std::string text = realTemplate();
  for (const auto& name : allTemplateSections()) {
    EXPECT_NE(text.find("\n[[" + name + "]]\n"), std::string::npos) << name;
  }
}

TEST(PagesTemplateTest, ShadedRowsCarryTheColourAsAnAttribute) {
  std::string text = realTemplate();
  for (const char* name : {"TABLE_CELL", "TABLE_AET", "TABLE_DESTINATION", "TABLE_RECEIVER", "TABLE_DBLOC", "TABLE_DB",
                           "TABLE_QR", "TABLE_TC"}) {
    EXPECT_EQ(section(text, name).rfind("<tr$color$>", 0), 0u) << name;
  }
  EXPECT_NE(section(text, "TABLE_DESTINATION").find("data-status=\"$value$\""), std::string::npos);
  EXPECT_NE(section(text, "TABLE_RECEIVER").find("data-status=\"$value$\""), std::string::npos);
  EXPECT_NE(section(text, "TABLE_RECEIVER").find("href=\"$logfile$\""), std::string::npos);
}

TEST(PagesTemplateTest, PagesAreWholeDocuments) {
  GatewayFixture fx;
  fx.installRealTemplate();
  for (const char* query : {"kv1=hp", "kv1=main", "kv1=rec", "kv1=query", "kv1=db"}) {
    std::string body = fx.get(query).body();
    EXPECT_EQ(body.rfind("<!DOCTYPE html>\n", 0), 0u) << query;
    EXPECT_NE(body.find("<meta charset=\"utf-8\">"), std::string::npos) << query;
    EXPECT_EQ(body.substr(body.size() - 8), "</html>\n") << query;
    EXPECT_EQ(body.find("<!DOCTYPE", 1), std::string::npos) << query << ": one document";
  }
}

// Every page names itself in the browser's title; the template's header
// sections carry the title placeholder.
TEST(PagesTemplateTest, EveryPageHasItsOwnTitle) {
  GatewayFixture fx;
  fx.installRealTemplate();
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"kv1=hp", "Gateway status"},   {"kv1=main", "Gateway overview"},         {"kv1=rec", "Receivers"},
      {"kv1=query", "Query the archive"}, {"kv1=queryatt", "Attribute query"}, {"kv1=db", "Databases"},
      {"kv1=confirm&kv2=stop", "Stop servers?"}, {"kv1=confirm&kv2=idxgen2", "Rebuild the location indexes?"},
      {"kv1=queue", "Queue"}};
  for (const auto& [query, title] : pages) {
    std::string body = fx.get(query).body();
    EXPECT_NE(body.find("<title>" + title + " &middot; qxportal</title>"), std::string::npos) << query;
    EXPECT_EQ(body.find("$title$"), std::string::npos) << query;
  }
}

// Stop, restart and the two index builds are asked for first: the menu and
// the overview lead to a confirmation page whose form posts the action;
// nothing links the actions directly.
TEST(PagesTemplateTest, DangerousActionsAreConfirmedFirst) {
  std::string text = realTemplate();
  for (const char* action : {"stop", "restart", "idxgen", "idxgen2"}) {
    EXPECT_EQ(text.find(std::string("kv1=") + action + "\""), std::string::npos) << action;
    EXPECT_EQ(text.find(std::string("kv1=") + action + "&"), std::string::npos) << action;
    EXPECT_NE(text.find(std::string("kv1=confirm&amp;kv2=") + action + "\""), std::string::npos) << action;
  }
  GatewayFixture fx;
  fx.installRealTemplate();
  fx.writeConf("Receivers.conf", "[R]\nCommand=qxnever-started 1\n");
  for (const char* action : {"stop", "restart", "idxgen", "idxgen2"}) {
    std::string body = fx.get(std::string("kv1=confirm&kv2=") + action).body();
    EXPECT_NE(body.find("<form method=\"post\" action=\"/QX/qxportal.exe\" class=\"actions\"><input type=\"hidden\" "
                        "name=\"kv1\" value=\"" + std::string(action) + "\">"),
              std::string::npos)
        << action << body;
    EXPECT_EQ(body.find("d:\\HalvornRoot\\logs"), std::string::npos) << action << ": nothing ran";
  }
  std::string unknown = fx.get("kv1=confirm&kv2=%3Cdel%3E").body();
  EXPECT_NE(unknown.find("There is nothing to confirm for '&lt;del&gt;'."), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find("type=\"hidden\" name=\"kv1\""), std::string::npos);
}

// A query result page shows its form again, filled with the criteria used
// (escaped); the form page starts empty with the full date range. An emptied
// field stays empty, and the location chosen stays chosen.
TEST(PagesTemplateTest, QueryFormsComeBackFilled) {
  GatewayFixture fx;
  fx.installRealTemplate();
  fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=DB1\nDirectory=d:\\Archive\\DB1\n[2]\nDevice=DB2\nDirectory=d:\\Archive\\DB2\n");
  struct Case {
    std::string request;
    std::vector<std::string> present;
  } cases[] = {
      {"kv1=query",
       {"name=\"patient_name\" value=\"\"", "name=\"studate_min\" value=\"1900-01-01\"",
        "name=\"studate_max\" value=\"2099-12-31\"", "<option value=\"2\">DB2"}},
      {"qryex=Query&patient_name=M%C3%BCller%22%3E%3Cb%3E&studate_min=2001-02-03&studate_max=&series_number=4&fs=2",
       {"name=\"patient_name\" value=\"Müller&quot;&gt;&lt;b&gt;\"", "name=\"studate_min\" value=\"2001-02-03\"",
        "name=\"studate_max\" value=\"\"", "name=\"series_number\" value=\"4\"",
        "<option value=\"2\" selected>DB2"}},
      {"qryexatt=Query&att_00100010=DOE*&fs=1",
       {"name=\"att_00100010\" value=\"DOE*\"", "name=\"att_00080060\" value=\"\"",
        "<option value=\"1\" selected>DB1"}},
      {"qryexcd=Query&fs=e%3A%5Cnothing", {"name=\"fs\" value=\"e:\\nothing\""}},
  };
  for (const Case& c : cases) {
    std::string body = fx.post(c.request).body();
    for (const std::string& text : c.present) EXPECT_NE(body.find(text), std::string::npos) << c.request << ": " << text;
    EXPECT_EQ(body.find("value=\"$"), std::string::npos) << c.request;
  }
}

}  // namespace
