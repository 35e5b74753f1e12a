// process_test.cpp: starting real small programs through StartProcess and
// CommandPipe: lookup, argument translation, standard streams, sessions,
// descriptor hygiene, globbing, exit status.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "host/files.h"
#include "host/process.h"

namespace {

// Restores an environment variable at the end of a test.
class SavedVariable {
 public:
  explicit SavedVariable(const char* name) : name_(name) {
    const char* v = getenv(name);
    had_ = v != nullptr;
    if (v) value_ = v;
  }
  ~SavedVariable() {
    if (had_) {
      setenv(name_.c_str(), value_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, value_;
  bool had_ = false;
};

// Polls for a file for up to five seconds (a detached child writes it).
bool waitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    if (fileExists(path) && !readFile(path).empty() && readFile(path).back() == '\n') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QX_DRIVES", drives().c_str(), 1);
    // A bin directory on PATH and a drive d: with a data folder.
    std::string path = bin() + ":" + (oldPath_ ? oldPath_ : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    dir_.write("drives/d/data/a1.dcm", "");
    dir_.write("drives/d/data/a2.dcm", "");
    dir_.write("drives/d/data/b.txt", "");
    dir_.write("drives/d/data/.hidden.dcm", "");
  }
  std::string drives() const { return dir_.path() + "/drives"; }
  std::string bin() const { return dir_.path() + "/bin"; }
  // Writes an executable /bin/sh script into the bin directory.
  std::string script(const std::string& name, const std::string& body, const std::string& folder = "bin") {
    std::string relative = folder + "/" + name;
    dir_.write(relative, "#!/bin/sh\n" + body);
    chmod(dir_.file(relative).c_str(), 0755);
    return dir_.file(relative);
  }
  std::string out(const std::string& name) const { return dir_.file(name); }

  const char* oldPath_ = getenv("PATH");
  SavedVariable savedPath_{"PATH"};
  SavedVariable savedDrives_{"QX_DRIVES"};
  TempDir dir_;
};

TEST_F(ProcessTest, WaitingFormRunsProgramsFoundOnPathOrByPath) {
  EXPECT_NE(StartProcess("/bin/true", 0, 0), 0);
  EXPECT_NE(StartProcess("true", 0, 0), 0);
  EXPECT_NE(StartProcess("false", 0, 0), 0);  // started; its exit status is not a start failure
  script("Writer.sh", "echo ran > \"$1\"\n");
  // Found by exact name, ignoring case, and by a Windows ".exe" name.
  struct Case {
    std::string command;
    std::string file;
  } cases[] = {
      {"Writer.sh " + out("one"), "one"},
      {"writer.SH " + out("two"), "two"},
      {"Writer.sh.exe " + out("three"), "three"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(StartProcess(c.command.c_str(), 0, 0), 0) << c.command;
    EXPECT_EQ(readFile(out(c.file)), "ran\n") << c.command;  // done when StartProcess returned
  }
  // A program named with a gateway path is translated, ignoring case.
  script("Server.sh", "echo server > \"$1\"\n", "drives/d/HalvornRoot/bin");
  std::string command = "D:\\halvornroot\\BIN\\server.sh " + out("four");
  EXPECT_NE(StartProcess(command.c_str(), 0, 0), 0);
  EXPECT_EQ(readFile(out("four")), "server\n");
}

TEST_F(ProcessTest, StartFailuresGiveZero) {
  dir_.write("bin/NotExecutable", "#!/bin/sh\n");
  chmod(dir_.file("bin/NotExecutable").c_str(), 0644);
  const char* cases[] = {
      "",
      "   ",
      "no-such-program-qx",
      "NotExecutable",
      "d:\\HalvornRoot\\bin\\Missing.exe",
      "\"\" arg",
      "bin",  // a directory on PATH is not a program
  };
  dir_.write("bin/bin/x", "");
  for (const char* c : cases) EXPECT_EQ(StartProcess(c, 0, 0), 0) << '"' << c << '"';
  EXPECT_EQ(StartProcess(nullptr, 0, 0), 0);
  CommandPipe pipe;
  EXPECT_FALSE(pipe.open("no-such-program-qx"));
  EXPECT_FALSE(pipe.open(""));
  EXPECT_EQ(pipe.close(), -1);
}

TEST_F(ProcessTest, ArgumentsPassUnchangedExceptDrivePaths) {
  script("args.sh", "out=\"$1\"; shift; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out\"\n");
  std::string command = "args.sh " + out("args") +
                        " +on \"two words\" d:\\Data\\A1.DCM C:/new/file.png \"$HOME;rm -rf x|y\" \"\" "
                        "relative\\path *.dcm";
  ASSERT_NE(StartProcess(command.c_str(), 0, 0), 0);
  EXPECT_EQ(readFile(out("args")), "[+on]\n[two words]\n[" + drives() + "/d/data/a1.dcm]\n[" + drives() +
                                       "/c/new/file.png]\n[$HOME;rm -rf x|y]\n[]\n[relative\\path]\n[*.dcm]\n");
}

TEST_F(ProcessTest, WaitingFormStreamsAreDevNullAndDirectoryIsCurrent) {
  script("streams.sh",
         "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
         "printf '%s\\n' \"$streams\" \"$(pwd)\" > \"$1\"\n"
         "echo LEAKED; echo LEAKED >&2\n");
  dir_.write("drives/d/work/keep", "");
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(gwChdir("d:\\work"), 0);
  std::string command = "streams.sh " + out("streams");
  int started = StartProcess(command.c_str(), 0, 0);
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_NE(started, 0);
  EXPECT_EQ(readFile(out("streams")), "/dev/null\n/dev/null\n/dev/null\n" + drives() + "/d/work\n");
}

// A detached child holds no descriptor of ours: with the test's standard
// output on a pipe during the start, the pipe reports its end as soon as
// we close our own write end, although the child still runs.
TEST_F(ProcessTest, DetachedFormRunsInItsOwnSessionWithoutOurDescriptors) {
  script("daemon.sh", "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 30\n");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
  fflush(stdout);
  int savedOut = dup(1);
  ASSERT_GE(savedOut, 0);
  dup2(fds[1], 1);
  std::string command = "daemon.sh " + out("pid");
  int started = StartProcess(command.c_str(), 1, 0);
  dup2(savedOut, 1);
  close(savedOut);
  close(fds[1]);
  ASSERT_NE(started, 0);
  ASSERT_TRUE(waitForFile(out("pid")));
  pid_t pid = static_cast<pid_t>(std::stol(readFile(out("pid"))));
  EXPECT_EQ(pid, started);
  EXPECT_EQ(getsid(pid), pid);  // leader of a new session
  EXPECT_NE(getsid(pid), getsid(0));
  struct pollfd p = {fds[0], POLLIN, 0};
  int ready = poll(&p, 1, 5000);
  char byte;
  EXPECT_EQ(ready, 1);
  if (ready == 1) {
    EXPECT_EQ(read(fds[0], &byte, 1), 0);  // end of file: nobody else holds the pipe
  }
  close(fds[0]);
  ASSERT_EQ(kill(pid, 0), 0);  // still running after StartProcess returned
  kill(pid, SIGTERM);
  int status;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(ProcessTest, CommandPipeReadsOutputAndErrorWhileTheCommandRuns) {
  script("send.sh",
         "echo \"sending $#\"\n"
         "for f in \"$@\"; do echo \"file $f\"; done\n"
         "echo 'E: Peer aborted Association' >&2\n"
         "exit 3\n");
  CommandPipe pipe;
  // Wildcards match names without regard to case, hidden names only when
  // asked for; a pattern matching nothing stays (translated) as given.
  ASSERT_TRUE(pipe.open("send.sh D:\\DATA\\*.DCM d:/data/?.TXT d:\\data\\*.none plain*"));
  std::string text;
  char buffer[256];
  while (pipe.readPiece(buffer, sizeof buffer)) text += buffer;
  EXPECT_EQ(pipe.close(), 3);
  const std::string data = drives() + "/d/data/";
  EXPECT_EQ(text, "sending 5\nfile " + data + "a1.dcm\nfile " + data + "a2.dcm\nfile " + data + "b.txt\nfile " +
                      data + "*.none\nfile plain*\nE: Peer aborted Association\n");
}

// A program started for a request gets the web server's environment without
// the request's own variables; its outcome is the exit status or the signal.
TEST_F(ProcessTest, ChildrenGetNoRequestVariablesAndTheirOutcomeIsKnown) {
  SavedVariable query("QUERY_STRING"), cookie("HTTP_COOKIE"), remote("REMOTE_ADDR"), kept("QX_KEPT");
  setenv("QUERY_STRING", "kv1=stop", 1);
  setenv("HTTP_COOKIE", "session=secret", 1);
  setenv("REMOTE_ADDR", "127.0.0.1", 1);
  setenv("QX_KEPT", "yes", 1);
  CommandPipe pipe;
  ASSERT_TRUE(pipe.open("env"));
  std::string output;
  char piece[256];
  while (pipe.readPiece(piece, sizeof piece)) output += piece;
  EXPECT_EQ(pipe.close(), 0);
  EXPECT_NE(output.find("QX_KEPT=yes\n"), std::string::npos) << output;
  for (const char* name : {"QUERY_STRING=", "HTTP_COOKIE=", "REMOTE_ADDR="})
    EXPECT_EQ(output.find(name), std::string::npos) << name;

  EXPECT_TRUE(runProcess("true").succeeded());
  process_outcome_t failed = runProcess("false");
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(describeOutcome(failed), "exit status 1");
  EXPECT_EQ(runProcess(script("qx-self-kill", "kill -9 $$\n").c_str()).signal, 9);
  EXPECT_EQ(describeOutcome(runProcess("qx-no-such-program")), "could not be started");
  // A path argument is translated whatever its form, and stays one argument.
  script("qx-args", "for a in \"$@\"; do echo \"$a\"; done > \"$QX_ARGS_OUT\"\n");
  SavedVariable argsOut("QX_ARGS_OUT");
  setenv("QX_ARGS_OUT", out("args.txt").c_str(), 1);
  EXPECT_TRUE(runProcess("qx-args -x", {"d:\\data\\A1.DCM", drives() + "/d\\data\\b.txt"}).succeeded());
  EXPECT_EQ(readFile(out("args.txt")), "-x\n" + drives() + "/d/data/a1.dcm\n" + drives() + "/d/data/b.txt\n");
}

TEST_F(ProcessTest, CommandPipeReadsInPiecesLikeFgets) {
  script("long.sh", "echo abcdefgh; echo xy\n");
  CommandPipe pipe;
  ASSERT_TRUE(pipe.open("long.sh"));
  std::vector<std::string> pieces;
  char buffer[5];
  while (pipe.readPiece(buffer, sizeof buffer)) pieces.emplace_back(buffer);
  EXPECT_EQ(pipe.close(), 0);
  EXPECT_EQ(pieces, (std::vector<std::string>{"abcd", "efgh", "\n", "xy\n"}));
  EXPECT_FALSE(pipe.readPiece(buffer, sizeof buffer));
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(ProcessTest, CommandPipeCloseEndsAnUnreadCommandAndDestructorWaits) {
  // Far more output than a pipe holds; closing without reading must not hang.
  script("flood.sh", "i=0; while [ $i -lt 20000 ]; do echo 0123456789012345678901234567890123456789; i=$((i+1)); done\n");
  CommandPipe pipe;
  ASSERT_TRUE(pipe.open("flood.sh"));
  char buffer[64];
  ASSERT_TRUE(pipe.readPiece(buffer, sizeof buffer));
  EXPECT_NE(pipe.close(), 0);  // ended by SIGPIPE
  script("pid.sh", "echo $$\n");
  pid_t pid = 0;
  {
    CommandPipe scoped;
    ASSERT_TRUE(scoped.open("pid.sh"));
    ASSERT_TRUE(scoped.readPiece(buffer, sizeof buffer));
    pid = static_cast<pid_t>(atol(buffer));
  }  // the destructor waits for the child and reaps it
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, 0), -1);  // gone, not even a zombie
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace

// The metrics deadline counts from the process's start, as the scraper's
// clock does: the age must follow the wall clock.
TEST(ProcessAge, FollowsTheClockFromTheProcessStart) {
  double before = secondsSinceProcessStart();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double after = secondsSinceProcessStart();
  EXPECT_GT(before, 0.0);
  EXPECT_GE(after - before, 0.25);
  EXPECT_LT(after - before, 5.0);
}
