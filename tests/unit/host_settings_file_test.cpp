// host_settings_file_test.cpp: the configuration file's lines, what a
// malformed one is told, and that the environment wins over the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/settings_file.h"

namespace {

// Every variable these tests may set; clearing them before and after each test keeps applied
// settings from leaking between tests.
const char* const kNames[] = {"QXT_ONE", "QXT_TWO", "QX_DRIVE_D", "QX_DRIVE_E", "QXT_QUOTED"};

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n : kNames) unsetenv(n);
  }
  static std::string env(const char* name) {
    const char* v = getenv(name);
    // A marker stands for a missing variable so expectations can tell it apart from any value that
    // was set.
    return v ? v : "<unset>";
  }
};

// Comment lines start with # or ; even after spaces; surrounding spaces and a trailing CR are
// trimmed, double quotes keep inner spaces, a drive letter in either case becomes
// QX_DRIVE_<capital> with its value kept as written, and a variable the environment already has
// (QXT_TWO) is left alone.
TEST_F(SettingsFileTest, AppliesNamesAndDriveLettersUnlessTheEnvironmentHasThem) {
  setenv("QXT_TWO", "from the environment", 1);
  SettingsFileProblem problem;
  ASSERT_TRUE(applySettingsText("/etc/x.conf",
                                "# comment\n\n  ; another\nQXT_ONE = d:\\HalvornRoot  \r\nQXT_TWO=file\n"
                                "d: = /srv/gateway/d\nE:=/media/cdrom/\nQXT_QUOTED = \" two words \"\n",
                                &problem))
      << problem.what;
  EXPECT_EQ(env("QXT_ONE"), "d:\\HalvornRoot");
  EXPECT_EQ(env("QXT_TWO"), "from the environment");
  EXPECT_EQ(env("QX_DRIVE_D"), "/srv/gateway/d");
  EXPECT_EQ(env("QX_DRIVE_E"), "/media/cdrom/");
  EXPECT_EQ(env("QXT_QUOTED"), " two words ");
  EXPECT_EQ(driveSettingName('e'), "QX_DRIVE_E");
}

TEST_F(SettingsFileTest, AMalformedLineIsNamedAndNothingIsApplied) {
  struct Case {
    std::string text;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"QXT_ONE = 1\n\nno equals sign here\n", 3, "is not of the form NAME = value"},
      {"qx_one = 1\n", 1, "neither a setting name in capitals"},
      {"QXT_ONE = 1\n = 2\n", 2, "neither a setting name"},
      {"1QX = 1\n", 1, "neither a setting name"},
      {"d: = relative/dir\n", 1, "absolute host directory"},
      {"dd: = /x\n", 1, "neither a setting name"},
      {"QXT_ONE = 1\nQXT_ONE = 2\n", 2, "set a second time (first on line 1)"},
      {"d: = /a\nD: = /b\n", 2, "set a second time"},
      {"HTTP_ORIGIN = http://x\n", 1, "set by the web server for each request"},
      {"REQUEST_METHOD = POST\n", 1, "set by the web server"},
      {"LD_PRELOAD = /tmp/x.so\n", 1, "set by the web server"},
      {"QX_CONFIG = /other\n", 1, "set by the web server"},
      {std::string("QXT_ONE = a\0b\n", 14), 1, "zero byte"},
  };
  for (const Case& c : cases) {
    SettingsFileProblem problem;
    EXPECT_FALSE(applySettingsText("/etc/qxportal/qxportal.conf", c.text, &problem)) << c.text;
    EXPECT_EQ(problem.file, "/etc/qxportal/qxportal.conf");
    EXPECT_EQ(problem.line, c.line) << c.text;
    EXPECT_NE(problem.what.find(c.says), std::string::npos) << c.text << " -> " << problem.what;
    EXPECT_EQ(env("QXT_ONE"), "<unset>") << c.text;
    EXPECT_EQ(env("QX_DRIVE_D"), "<unset>") << c.text;
  }
}

TEST_F(SettingsFileTest, NoFileNamedMeansNothingToDoAndAMissingFileIsNamed) {
  unsetenv("QX_CONFIG");
  SettingsFileProblem problem;
  EXPECT_TRUE(applySettingsFile(&problem));
  setenv("QX_CONFIG", "/nonexistent/qxportal.conf", 1);
  EXPECT_FALSE(applySettingsFile(&problem));
  unsetenv("QX_CONFIG");
  EXPECT_EQ(problem.file, "/nonexistent/qxportal.conf");
  EXPECT_EQ(problem.line, 0);
  EXPECT_NE(problem.what.find("cannot be opened"), std::string::npos) << problem.what;
}

}  // namespace
