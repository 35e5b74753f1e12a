// host_replace_file_test.cpp: gwReplaceFile and FileReplacement, the one way
// the console replaces a file it owns (series index, restore list, log
// configurations).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "harness.h"
#include "host/files.h"

namespace {

class HostReplaceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("QX_DRIVES");
    hadDrives_ = old != nullptr;
    if (old) oldDrives_ = old;
    setenv("QX_DRIVES", (dir_.path() + "/drives").c_str(), 1);
    std::filesystem::create_directories(dir_.path() + "/drives/d/conf");
  }
  void TearDown() override {
    if (hadDrives_) setenv("QX_DRIVES", oldDrives_.c_str(), 1);
    else unsetenv("QX_DRIVES");
  }
  std::string host(const std::string& name) const { return dir_.path() + "/drives/d/conf/" + name; }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  TempDir dir_;
  bool hadDrives_ = false;
  std::string oldDrives_;
};

TEST_F(HostReplaceFileTest, NewFileGetsTheGivenModeAndAnOldOneKeepsItsOwn) {
  std::string problem;
  ASSERT_TRUE(gwReplaceFile("d:\\conf\\list.conf", "one\n", 4, 0640, &problem)) << problem;
  EXPECT_EQ(readFile(host("list.conf")), "one\n");
  EXPECT_EQ(modeOf(host("list.conf")), 0640u);
  ASSERT_EQ(chmod(host("list.conf").c_str(), 0604), 0);
  ASSERT_TRUE(gwReplaceFile("D:/CONF/LIST.conf", "two\n", 4, 0640, &problem)) << problem;
  EXPECT_EQ(readFile(host("list.conf")), "two\n");
  EXPECT_EQ(modeOf(host("list.conf")), 0604u);
  EXPECT_EQ(listDirectory(dir_.path() + "/drives/d/conf"), std::vector<std::string>{"list.conf"});
}

TEST_F(HostReplaceFileTest, ALinkUnderTheNameIsReplacedNotWrittenThrough) {
  dir_.write("outside.txt", "keep\n");
  std::filesystem::create_symlink(dir_.file("outside.txt"), host("link.conf"));
  std::string problem;
  ASSERT_TRUE(gwReplaceFile("d:\\conf\\link.conf", "new\n", 4, 0644, &problem)) << problem;
  EXPECT_EQ(readFile(dir_.file("outside.txt")), "keep\n");
  EXPECT_FALSE(std::filesystem::is_symlink(host("link.conf")));
  EXPECT_EQ(readFile(host("link.conf")), "new\n");
}

TEST_F(HostReplaceFileTest, FailuresNameTheDirectoryAndLeaveNothing) {
  struct Case {
    const char* target;
    const char* directoryNamed;
  } cases[] = {
      {"d:\\missing\\list.conf", "d:\\missing"},  // the file cannot be created
      {"d:\\conf\\taken", "d:\\conf"},            // the name is a directory with content: rename fails
  };
  std::filesystem::create_directories(host("taken/inside"));
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_FALSE(gwReplaceFile(c.target, "x", 1, 0644, &problem)) << c.target;
    EXPECT_NE(problem.find(std::string(c.directoryNamed)), std::string::npos) << problem;
    EXPECT_NE(problem.find("must be writable"), std::string::npos) << problem;
  }
  EXPECT_EQ(listDirectory(dir_.path() + "/drives/d/conf"), std::vector<std::string>{"taken"});
  EXPECT_FALSE(gwReplaceFile("", "x", 1, 0644, nullptr));
}

// The series index is written piece by piece: until commit the old file is
// what a reader finds, whole; after it, the new one with every piece; a
// replacement never committed leaves the old file and nothing else.
TEST_F(HostReplaceFileTest, PiecesAppearTogetherOnlyAtCommit) {
  std::string problem;
  ASSERT_TRUE(gwReplaceFile("d:\\conf\\index.dat", "old", 3, 0644, &problem)) << problem;
  {
    FileReplacement abandoned("d:\\conf\\index.dat", 0644);
    EXPECT_TRUE(abandoned.write("never", 5));
  }
  EXPECT_EQ(readFile(host("index.dat")), "old");
  EXPECT_EQ(listDirectory(dir_.path() + "/drives/d/conf"), std::vector<std::string>{"index.dat"});

  FileReplacement replacement("d:\\conf\\index.dat", 0644);
  std::string expected;
  for (int piece = 0; piece < 50; ++piece) {
    std::string text(1000 + piece, static_cast<char>('a' + piece % 26));
    ASSERT_TRUE(replacement.write(text.data(), text.size()));
    expected += text;
    EXPECT_EQ(readFile(host("index.dat")), "old");
  }
  ASSERT_TRUE(replacement.commit(&problem)) << problem;
  EXPECT_EQ(readFile(host("index.dat")), expected);
  EXPECT_EQ(listDirectory(dir_.path() + "/drives/d/conf"), std::vector<std::string>{"index.dat"});
}

TEST_F(HostReplaceFileTest, AReplacementThatCannotStartFailsAtCommitWithTheReason) {
  FileReplacement replacement("d:\\missing\\index.dat", 0644);
  EXPECT_FALSE(replacement.write("x", 1));
  std::string problem;
  EXPECT_FALSE(replacement.commit(&problem));
  EXPECT_NE(problem.find("d:\\missing"), std::string::npos) << problem;
  EXPECT_NE(problem.find("must be writable"), std::string::npos) << problem;
}

// The web server ends a request it gave up on with SIGTERM, a closed
// connection ends it with SIGPIPE: the new file goes with the process, the
// old one stays. A signal the process ignores changes nothing.
TEST_F(HostReplaceFileTest, ASignalEndingTheWriterLeavesOnlyTheOldFile) {
  std::string problem;
  ASSERT_TRUE(gwReplaceFile("d:\\conf\\index.dat", "old", 3, 0644, &problem)) << problem;
  for (int sig : {SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(sig);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FileReplacement replacement("d:\\conf\\index.dat", 0644);
      replacement.write("half", 4);
      kill(getpid(), sig);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(readFile(host("index.dat")), "old");
    EXPECT_EQ(listDirectory(dir_.path() + "/drives/d/conf"), std::vector<std::string>{"index.dat"});
  }

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_IGN);
    FileReplacement replacement("d:\\conf\\index.dat", 0644);
    replacement.write("new", 3);
    kill(getpid(), SIGPIPE);
    _exit(replacement.commit(nullptr) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(host("index.dat")), "new");
}

}  // namespace
