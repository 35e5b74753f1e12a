// host_files_test.cpp: file operations on gateway paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "harness.h"
#include "host/files.h"

namespace {

// Points QX_DRIVES at a temporary drives tree holding a four-byte Receivers.conf on drive d, and
// restores the earlier value in TearDown.
class HostFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("QX_DRIVES");
    if (old) oldDrives_ = old;
    hadDrives_ = old != nullptr;
    setenv("QX_DRIVES", (dir_.path() + "/drives").c_str(), 1);
    dir_.write("drives/d/HalvornRoot/conf/Receivers.conf", "[0]\n");
  }
  void TearDown() override {
    if (hadDrives_) {
      setenv("QX_DRIVES", oldDrives_.c_str(), 1);
    } else {
      unsetenv("QX_DRIVES");
    }
  }
  // Builds the host-side path directly, without translation, so results can be checked
  // independently of the gw functions.
  std::string host(const std::string& relative) const { return dir_.path() + "/drives/" + relative; }
  TempDir dir_;
  std::string oldDrives_;
  bool hadDrives_ = false;
};

// Every gw call matches names without regard to case, accepts a trailing backslash on a directory
// and reports an empty path as absent.
TEST_F(HostFilesTest, EveryOperationTakesAGatewayPath) {
  EXPECT_TRUE(gwExists("D:\\halvornroot\\CONF\\receivers.conf"));
  EXPECT_FALSE(gwIsDirectory("d:\\HalvornRoot\\conf\\Receivers.conf"));
  EXPECT_TRUE(gwIsDirectory("d:\\HALVORNROOT\\conf\\"));
  EXPECT_FALSE(gwExists("d:\\HalvornRoot\\conf\\Missing.conf"));
  EXPECT_FALSE(gwExists(""));

  FILE* f = gwFopen("d:\\HalvornRoot\\conf\\RECEIVERS.CONF", "rb");
  ASSERT_NE(f, nullptr);
  char text[8] = {0};
  // Seven bytes are requested but only four exist, and the zeroed buffer keeps the text terminated
  // for EXPECT_STREQ.
  EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 4u);
  fclose(f);
  EXPECT_STREQ(text, "[0]\n");

  // Directory creation one level at a time, like _mkdir.
  EXPECT_EQ(gwMkdir("d:\\HalvornRoot\\Queue"), 0);
  // Another letter case resolves to the existing Queue, so the call fails as mkdir does on an
  // existing directory.
  EXPECT_NE(gwMkdir("d:\\HalvornRoot\\queue"), 0);  // exists under another spelling
  // A does not exist, and missing parents are not created.
  EXPECT_NE(gwMkdir("d:\\HalvornRoot\\A\\B"), 0);
  EXPECT_TRUE(gwIsDirectory("d:\\halvornroot\\queue"));

  f = gwFopen("d:\\HalvornRoot\\Queue\\02_CJ_x", "wb");
  ASSERT_NE(f, nullptr);
  fputs("job", f);
  fclose(f);
  EXPECT_EQ(readFile(host("d/HalvornRoot/Queue/02_CJ_x")), "job");
  EXPECT_EQ(gwRename("d:\\HalvornRoot\\Queue\\02_CJ_x", "d:\\HalvornRoot\\Queue\\02_CJ_y"), 0);
  EXPECT_TRUE(gwExists("d:\\HalvornRoot\\Queue\\02_cj_Y"));
  EXPECT_EQ(gwUnlink("d:\\HalvornRoot\\QUEUE\\02_CJ_Y"), 0);
  EXPECT_FALSE(gwExists("d:\\HalvornRoot\\Queue\\02_CJ_y"));

  time_t created = 0;
  EXPECT_TRUE(gwCreationTime("d:\\HalvornRoot\\Queue", &created));
  // Allows for the test's own running time between creation and now; a missing directory makes the
  // call return false.
  EXPECT_LE(llabs(static_cast<long long>(created - time(nullptr))), 60);
  EXPECT_FALSE(gwCreationTime("d:\\HalvornRoot\\Nothing", &created));
}

// Descriptors from both gwOpen and gwFopen carry FD_CLOEXEC, so processes started later do not
// inherit them.
TEST_F(HostFilesTest, OpenedDescriptorsAreNotInheritedAndChdirTranslates) {
  int fd = gwOpen("d:\\HalvornRoot\\conf\\Receivers.conf", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  FILE* f = gwFopen("d:\\HalvornRoot\\conf\\Receivers.conf", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fclose(f);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(gwChdir("D:\\HALVORNROOT\\Conf"), 0);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  // The working directory is restored before any expectation, so it is put back even if the
  // comparison fails.
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(std::string(now), host("d/HalvornRoot/conf"));
  EXPECT_NE(gwChdir("d:\\Nowhere"), 0);
}

}  // namespace
