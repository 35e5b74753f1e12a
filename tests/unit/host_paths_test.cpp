// host_paths_test.cpp: gateway paths to host paths, command-line splitting,
// drive-path detection and argument quoting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "host/paths.h"

namespace {

// Sets QX_DRIVES for the lifetime of the object and restores it after.
class DrivesEnvironment {
 public:
  explicit DrivesEnvironment(const std::string& root) {
    const char* old = getenv("QX_DRIVES");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    setenv("QX_DRIVES", root.c_str(), 1);
  }
  ~DrivesEnvironment() {
    if (hadOld_) {
      setenv("QX_DRIVES", old_.c_str(), 1);
    } else {
      unsetenv("QX_DRIVES");
    }
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // drives/d/HalvornRoot/conf/Receivers.conf, drives/c/xampp/htdocs,
    // and two spellings of one name to pin "first in byte order".
    dir_.write("drives/d/HalvornRoot/conf/Receivers.conf", "[0]\n");
    dir_.write("drives/d/Twins/ABC/a.txt", "");
    dir_.write("drives/d/Twins/abc/b.txt", "");
    dir_.write("drives/c/xampp/htdocs/QX/ImageCache/keep", "");
    dir_.write("drives/d/Mixed/Sub Dir/File.DAT", "");
  }
  std::string drives() const { return dir_.path() + "/drives"; }
  TempDir dir_;
};

TEST_F(HostPathTest, TranslatesGatewayPathsByTheTable) {
  DrivesEnvironment env(drives());
  const std::string d = drives();
  struct Case {
    const char* gateway;
    std::string host;
  } cases[] = {
      // Drive letters in either case; both separators; runs of separators.
      {"d:\\HalvornRoot\\conf\\Receivers.conf", d + "/d/HalvornRoot/conf/Receivers.conf"},
      {"D:\\HalvornRoot\\conf\\Receivers.conf", d + "/d/HalvornRoot/conf/Receivers.conf"},
      {"d:/HalvornRoot/conf/Receivers.conf", d + "/d/HalvornRoot/conf/Receivers.conf"},
      {"d:\\\\HalvornRoot//\\conf\\\\\\Receivers.conf", d + "/d/HalvornRoot/conf/Receivers.conf"},
      {"d:\\HalvornRoot\\conf\\", d + "/d/HalvornRoot/conf"},
      {"d:", d + "/d"},
      {"d:\\", d + "/d"},
      {"d:HalvornRoot", d + "/d/HalvornRoot"},
      // Names ignore case: existing entries are found under their own spelling.
      {"D:\\HALVORNROOT\\CONF\\receivers.CONF", d + "/d/HalvornRoot/conf/Receivers.conf"},
      {"c:\\XAMPP\\HtDocs\\qx\\imagecache", d + "/c/xampp/htdocs/QX/ImageCache"},
      {"d:\\mixed\\SUB DIR\\file.dat", d + "/d/Mixed/Sub Dir/File.DAT"},
      // An exact entry wins; otherwise the first case-insensitive match in
      // byte order ("ABC" < "abc").
      {"d:\\Twins\\abc\\b.txt", d + "/d/Twins/abc/b.txt"},
      {"d:\\Twins\\ABC\\a.txt", d + "/d/Twins/ABC/a.txt"},
      {"d:\\Twins\\Abc", d + "/d/Twins/ABC"},
      // Components that do not exist keep their spelling (files to create).
      {"d:\\HalvornRoot\\Queue\\02_CJ_X", d + "/d/HalvornRoot/Queue/02_CJ_X"},
      {"D:\\halvornroot\\NewDir\\New.File", d + "/d/HalvornRoot/NewDir/New.File"},
      {"x:\\Nothing\\Here", d + "/x/Nothing/Here"},
      // Absolute host paths in either separator.
      {"/tmp", "/tmp"},
      {"\\tmp", "/tmp"},
      {"/", "/"},
      {"\\\\", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(hostPath(c.gateway), c.host) << c.gateway;
}

TEST_F(HostPathTest, RelativePathsFollowTheCurrentDirectory) {
  DrivesEnvironment env(drives());
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir((drives() + "/d").c_str()), 0);
  std::string a = hostPath("halvornroot\\CONF\\receivers.conf");
  std::string b = hostPath("Missing\\file.txt");
  std::string c = hostPath("");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(a, "HalvornRoot/conf/Receivers.conf");
  EXPECT_EQ(b, "Missing/file.txt");
  EXPECT_EQ(c, "");
}

TEST_F(HostPathTest, DrivesRootDefaultsWhenUnset) {
  DrivesEnvironment env(drives());
  EXPECT_EQ(drivesRoot(), drives());
  unsetenv("QX_DRIVES");
  EXPECT_EQ(drivesRoot(), "/var/lib/qxportal/drives");
  EXPECT_EQ(hostPath("C:\\x"), "/var/lib/qxportal/drives/c/x");
}

TEST(HostCommandLine, SplitsByTheWindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a   b ", {"prog", "a", "b"}},
      {"prog\ta\t\tb", {"prog", "a", "b"}},
      // Double quotes group; they may start or end inside a word.
      {"\"c:\\Program Files\\x.exe\" -v", {"c:\\Program Files\\x.exe", "-v"}},
      {"a\"b c\"d", {"ab cd"}},
      {"prog \"tab\there\"", {"prog", "tab\there"}},
      // An empty quoted argument is an argument.
      {"prog \"\" b", {"prog", "", "b"}},
      {"prog \"\"", {"prog", ""}},
      // Backslashes are literal except before a quote.
      {"c:\\dir\\file.txt", {"c:\\dir\\file.txt"}},
      {"\\\\server\\share\\", {"\\\\server\\share\\"}},
      // 2n backslashes + quote: n backslashes, the quote groups.
      {"a\\\\\"b c\"", {"a\\b c"}},
      {"\"c:\\dir\\\\\" next", {"c:\\dir\\", "next"}},
      // 2n+1 backslashes + quote: n backslashes and a literal quote.
      {"a\\\"b", {"a\"b"}},
      {"a\\\\\\\"b", {"a\\\"b"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      // Two quotes inside a quoted part give a literal quote.
      {"\"a\"\"b\"", {"a\"b"}},
      // An unclosed quote runs to the end of the line.
      {"prog \"open end", {"prog", "open end"}},
      // Shell syntax is plain text.
      {"echo $HOME;rm -rf / | x & `y` > z", {"echo", "$HOME;rm", "-rf", "/", "|", "x", "&", "`y`", ">", "z"}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
}

TEST(HostCommandLine, RecognisesDrivePaths) {
  struct Case {
    const char* text;
    bool drive;
  } cases[] = {
      {"c:\\x", true}, {"C:/x", true},  {"z:\\", true}, {"c:", false},     {"c:x", false},
      {"1:\\x", false}, {"/c/x", false}, {"", false},   {"+on", false},    {"\\\\host\\share", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDrivePath(c.text), c.drive) << c.text;
}

TEST(HostCommandLine, QuotedPathsStayOneArgument) {
  struct Case {
    const char* path;
    const char* quoted;
  } cases[] = {
      {"c:\\data\\x.dcm", "c:\\data\\x.dcm"},
      {"c:\\my data\\x.dcm", "\"c:\\my data\\x.dcm\""},
      {"c:\\my data\\", "\"c:\\my data\\\\\""},
      {"c:\\tab\there", "\"c:\\tab\there\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteArgument(c.path), c.quoted) << c.path;
    std::vector<std::string> args = splitCommandLine(std::string("prog ") + quoteArgument(c.path) + " last");
    ASSERT_EQ(args.size(), 3u) << c.path;
    EXPECT_EQ(args[1], c.path);
    EXPECT_EQ(args[2], "last");
  }
}

}  // namespace
