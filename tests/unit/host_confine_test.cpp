// host_confine_test.cpp: which paths a request may name, and a relative
// drives root made absolute at start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"
#include "host/paths.h"

namespace {

// Drives c and d under a temporary QX_DRIVES, the web root on c; the old
// value comes back at the end.
class ConfineTest : public ::testing::Test {
 protected:
  // Remembers any existing QX_DRIVES for TearDown, then builds drive c holding the web root
  // xampp/htdocs, drive d holding Export, and a directory beside the drives; QX_DRIVES is pointed
  // at the tree only once it exists.
  void SetUp() override {
    const char* old = getenv("QX_DRIVES");
    // The comma joins both assignments under the single if, so hadOld_ is set only when a value
    // was found.
    if (old) old_ = old, hadOld_ = true;
    std::filesystem::create_directories(dir.file("drives/c/xampp/htdocs/QX"));
    std::filesystem::create_directories(dir.file("drives/d/Export"));
    std::filesystem::create_directories(dir.file("outside"));
    // A directory of d that is a link into the web root.
    std::filesystem::create_directory_symlink(dir.file("drives/c/xampp/htdocs"), dir.file("drives/d/web"));
    setenv("QX_DRIVES", dir.file("drives").c_str(), 1);
  }
  void TearDown() override {
    // Puts back the earlier value, or removes the variable if there was none, so later tests see
    // the environment as it was.
    if (hadOld_) setenv("QX_DRIVES", old_.c_str(), 1);
    else unsetenv("QX_DRIVES");
  }
  TempDir dir;
  std::string old_;
  bool hadOld_ = false;
};

// Each path is refused as an export_path write target, and the message starts with the field name
// and carries the reason: empty input, no drive letter, a bare or drive-relative letter, a UNC
// name, climbing above the drive root even after a detour, an unknown letter in either case, and a
// path over the length limit.
TEST_F(ConfineTest, HostilePathsAreRefusedWithTheFieldNamed) {
  struct Case {
    std::string path;
    std::string why;  // part of the refusal line
  } cases[] = {
      {"", "no path given"},
      {"/etc", "is not a drive-letter path"},
      {"\\etc\\passwd", "is not a drive-letter path"},
      {"Export", "is not a drive-letter path"},
      {"d:", "is not a drive-letter path"},
      {"d:Export", "is not a drive-letter path"},
      {"\\\\server\\share", "is not a drive-letter path"},
      {"d:\\..", "leaves drive d:"},
      {"d:\\..\\..", "leaves drive d:"},
      {"d:/Export/../../etc", "leaves drive d:"},
      {"d:\\Export\\..\\..\\..\\etc", "leaves drive d:"},
      {"d:\\a\\.\\..\\..\\c\\xampp", "leaves drive d:"},
      {"q:\\", "is not a drive of this gateway"},
      {"Q:\\Export", "is not a drive of this gateway"},
      {"d:\\" + std::string(300, 'x'), "more than 259"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ConfinedPath r = confineRequestPath("export_path", c.path, true);
    EXPECT_FALSE(r.ok);
    // rfind starting at position 0 only looks at the start of the string, so it returns 0 exactly
    // when the message begins with the prefix.
    EXPECT_EQ(r.message.rfind("Field export_path refused: ", 0), 0u) << r.message;
    EXPECT_NE(r.message.find(c.why), std::string::npos) << r.message;
  }
}

// As a write target the web root and anything below it is refused however it is spelt: other
// letter case, a ".." detour through xampp\other, or d:\web, a directory link that resolves into
// htdocs; the same paths pass in the two-argument form.
TEST_F(ConfineTest, WebRootIsRefusedOnlyAsAWriteTarget) {
  const std::string targets[] = {
      "c:\\xampp\\htdocs",      "c:\\xampp\\htdocs\\x",   "C:\\XAMPP\\HTDOCS\\QX\\new\\deeper",
      "c:\\xampp\\other\\..\\htdocs\\x", "d:\\web\\x",     "d:\\web",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    ConfinedPath r = confineRequestPath("export_path", t, true);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("document root"), std::string::npos) << r.message;
    EXPECT_TRUE(confineRequestPath("fs", t).ok);  // reading from there is fine
  }
  // Beside the web root, not in it.
  EXPECT_TRUE(confineRequestPath("export_path", "c:\\xampp\\htdocs2", true).ok);
  EXPECT_TRUE(confineRequestPath("export_path", "c:\\xampp", true).ok);
}

// gatewayPath keeps the caller's spelling with dots resolved and backslash separators, while
// hostPath uses the on-disk spelling of existing names ("export" becomes Export) and keeps the
// given spelling for new ones; "D:/Export/./a/../b" gives "D:\Export\b" and "/d/Export/b". The
// 256-character name gives exactly 259 characters with "d:\", the longest accepted.
TEST_F(ConfineTest, AcceptedPathsComeBackWithDotsTakenOut) {
  struct Case {
    std::string path, gateway, host;
  } cases[] = {
      {"d:\\Export", "d:\\Export", "/d/Export"},
      {"d:\\export\\new", "d:\\export\\new", "/d/Export/new"},  // case ignored, the rest as given
      {"d:\\qx export", "d:\\qx export", "/d/qx export"},
      {"D:/Export/./a/../b", "D:\\Export\\b", "/d/Export/b"},
      {"d:\\Export\\..", "d:\\", "/d"},
      {"d:\\", "d:\\", "/d"},
      {"d:\\" + std::string(256, 'y'), "d:\\" + std::string(256, 'y'), "/d/" + std::string(256, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ConfinedPath r = confineRequestPath("fs", c.path);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.gatewayPath, c.gateway);
    EXPECT_EQ(r.hostPath, dir.file("drives") + c.host);
  }
}

// pinDrivesRoot resolves a relative QX_DRIVES against the working directory at the moment of the
// call, and drivesRoot keeps that result after later chdir calls; pinning again with an absolute
// value replaces it.
TEST_F(ConfineTest, RelativeDrivesRootIsMadeAbsoluteOnce) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("QX_DRIVES", "drives", 1);
  pinDrivesRoot();
  EXPECT_EQ(drivesRoot(), dir.path() + "/drives");
  // From here "drives" would resolve to drives/d/drives, so an unchanged drivesRoot shows the
  // value is not recomputed.
  ASSERT_EQ(chdir(dir.file("drives/d").c_str()), 0);  // as a server restart does
  EXPECT_EQ(drivesRoot(), dir.path() + "/drives");
  EXPECT_TRUE(confineRequestPath("fs", "d:\\Export").ok);
  // The original working directory is restored before the test ends so that later tests resolve
  // relative paths as before.
  ASSERT_EQ(chdir(cwd), 0);
  setenv("QX_DRIVES", "/abs/root", 1);
  pinDrivesRoot();
  EXPECT_EQ(drivesRoot(), "/abs/root");
}

}  // namespace
