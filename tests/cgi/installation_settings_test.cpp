// installation_settings_test.cpp: the configuration file QX_CONFIG names,
// through the real program: its settings and drive letters take effect, the
// environment wins over it, a missing or malformed file gets a page naming
// the file and the line, and QX_HOST_NAMES limits the host names answered.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "harness.h"

namespace {

class InstallationSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { gateway_.writeMarkerTemplate(); }

  // The CGI environment of a packaged host: no QX_DRIVES, only the file.
  std::map<std::string, std::string> fileOnly(const std::string& text) {
    settings_.write("qxportal.conf", text);
    auto e = gateway_.env({{"QX_CONFIG", settings_.file("qxportal.conf")}});
    e.erase("QX_DRIVES");
    return e;
  }
  CgiResult get(std::map<std::string, std::string> env, const std::string& query) {
    env["REQUEST_METHOD"] = "GET";
    env["QUERY_STRING"] = query;
    return runCgi(env);
  }

  GatewayFixture gateway_;
  TempDir settings_;
};

TEST_F(InstallationSettingsTest, DriveLettersAndSettingsComeFromTheFile) {
  auto env = fileOnly("# the gateway\nd: = " + gateway_.drives() + "/d\nc: = " + gateway_.drives() +
                      "/c\nQUORIN_ROOT = d:\\HalvornRoot\n");
  CgiResult r = get(env, "kv1=main");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.body().find("<HEADER_HTML_TOP>"), std::string::npos) << r.output;

  // Without the drive line the gateway root is nowhere: the file is what
  // made the page above.
  CgiResult none = get(fileOnly("QUORIN_ROOT = d:\\HalvornRoot\n"), "kv1=main");
  EXPECT_EQ(none.body().find("<HEADER_HTML_TOP>"), std::string::npos) << none.output;
}

TEST_F(InstallationSettingsTest, TheEnvironmentWinsOverTheFile) {
  auto env = fileOnly("d: = " + gateway_.drives() + "/d\nQUORIN_ROOT = d:\\Elsewhere\n");
  EXPECT_EQ(get(env, "kv1=main").body().find("<HEADER_HTML_TOP>"), std::string::npos);
  env["QUORIN_ROOT"] = "d:\\HalvornRoot";
  EXPECT_NE(get(env, "kv1=main").body().find("<HEADER_HTML_TOP>"), std::string::npos);
}

TEST_F(InstallationSettingsTest, TheTemplateMayLieOutsideTheGateway) {
  settings_.write("own-template.conf", "[[HEADER_HTML_TOP]]\n<OWN_TEMPLATE>\n");
  auto env = fileOnly("d: = " + gateway_.drives() + "/d\nQX_TEMPLATE = " + settings_.file("own-template.conf") + "\n");
  CgiResult r = get(env, "kv1=main");
  EXPECT_NE(r.body().find("<OWN_TEMPLATE>"), std::string::npos) << r.output;
}

TEST_F(InstallationSettingsTest, AMissingOrMalformedFileGetsAPageNamingFileAndLine) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* says;
  };
  const Case cases[] = {
      {nullptr, "cannot be opened: No such file or directory"},
      {"# fine\nQUORIN_ROOT = d:\\HalvornRoot\nthis line is wrong\n", "line 3: &#39;this line is wrong&#39; is not"},
      {"d: = gateway/d\n", "line 1: drive d: must be mapped to an absolute host directory"},
      {"HTTP_HOST = localhost\n", "line 1: HTTP_HOST is set by the web server"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    if (c.text) {
      env = fileOnly(c.text);
    } else {
      env = gateway_.env({{"QX_CONFIG", settings_.file("absent.conf")}});
    }
    CgiResult r = get(env, "kv1=main");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.output.rfind("Status: 500", 0), 0u) << r.output;
    EXPECT_NE(r.body().find(settings_.path()), std::string::npos) << r.output;
    EXPECT_NE(r.body().find(c.says), std::string::npos) << r.output;
    EXPECT_NE(r.body().find("</html>"), std::string::npos);
    EXPECT_EQ(r.body().find("<HEADER_HTML_TOP>"), std::string::npos);
  }
}

TEST_F(InstallationSettingsTest, OnlyTheConfiguredHostNamesAreAnswered) {
  auto env = fileOnly("d: = " + gateway_.drives() + "/d\nQX_HOST_NAMES = gateway.example.org, gw\n");
  struct Case {
    const char* host;  // nullptr: no Host header
    bool answered;
  };
  const Case cases[] = {
      {nullptr, true},           {"localhost", true},         {"127.0.0.1:8080", true}, {"[::1]:80", true},
      {"GATEWAY.example.org.", true}, {"gw:443", true},       {"evil.example", false},  {"gateway.example.org.evil", false},
      {"localhost.evil", false},
  };
  for (const Case& c : cases) {
    auto e = env;
    if (c.host) e["HTTP_HOST"] = c.host;
    CgiResult r = get(e, "kv1=main");
    const char* host = c.host ? c.host : "(none)";
    EXPECT_EQ(r.body().find("<HEADER_HTML_TOP>") != std::string::npos, c.answered) << host << r.output;
    EXPECT_EQ(r.output.rfind("Status: 403", 0) == 0, !c.answered) << host;
  }
  // Without QX_HOST_NAMES the web server decides alone.
  auto open = fileOnly("d: = " + gateway_.drives() + "/d\n");
  open["HTTP_HOST"] = "evil.example";
  EXPECT_NE(get(open, "kv1=main").body().find("<HEADER_HTML_TOP>"), std::string::npos);
}

}  // namespace
