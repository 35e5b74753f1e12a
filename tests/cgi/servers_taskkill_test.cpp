// servers_taskkill_test.cpp: the stop command line is written as the
// gateway's tools write it ("taskkill /F /IM <name>.exe", no quotes), and
// the installation's taskkill still ends a server whose name holds a blank.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness.h"

extern char** environ;

namespace {

class ServersTaskkillTest : public ::testing::Test {
 protected:
  void SetUp() override { gw.writeMarkerTemplate(); }
  GatewayFixture gw;
};

TEST_F(ServersTaskkillTest, ImageNameGoesOutWithoutQuotes) {
  // A stand-in that notes each argument it got in brackets.
  gw.dir().write("fakebin/taskkill", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> '" +
                                         gw.dir().file("calls") + "'\necho >> '" + gw.dir().file("calls") + "'\n");
  chmod(gw.dir().file("fakebin/taskkill").c_str(), 0755);
  gw.writeConf("Receivers.conf", "[A]\nCommand=true\nProcessName=my server\n");
  gw.get("kv1=stop", {{"PATH", gw.dir().file("fakebin") + ":/usr/bin:/bin"}});
  EXPECT_EQ(readFile(gw.dir().file("calls")), "[/F][/IM][my][server.exe]\n");
}

TEST_F(ServersTaskkillTest, InstalledTaskkillEndsAServerWhoseNameHoldsABlank) {
  const std::string name = "qx srv " + std::to_string(getpid());
  const std::string program = gw.dir().file(name);
  std::filesystem::copy_file("/bin/sleep", program);
  chmod(program.c_str(), 0755);
  pid_t pid = 0;
  char arg0[] = "sleeper", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
  gw.writeConf("Receivers.conf", "[A]\nCommand=true\nProcessName=" + name + "\n");
  gw.get("kv1=stop");
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(status));
}

}  // namespace
