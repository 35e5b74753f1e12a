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

}  // namespace
