// servers_repeat_test.cpp: the question before Stop and Restart carries a
// one-time token; the page its form leads to runs once, and its reload (or a
// second click) stops and starts nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>

#include "harness.h"

namespace {

// Each test stops receiver A (process qxrepeat) through a taskkill script that appends its
// arguments to the file calls, so every stop shows up as one line there.
class ServersRepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The CONFIRM marker prints the action and its token, which is what tokenOf parses.
    gw.writeMarkerTemplate({{"CONFIRM", "<CONFIRM $action$ token=$token$>\n"}});
    // A stand-in taskkill that notes each call.
    gw.dir().write("fakebin/taskkill", "#!/bin/sh\necho \"$*\" >> '" + gw.dir().file("calls") + "'\n");
    chmod(gw.dir().file("fakebin/taskkill").c_str(), 0755);
    gw.writeConf("Receivers.conf", "[A]\nCommand=touch started\nWorkingDirectory=d:\\work\nProcessName=qxrepeat\n");
  }
  std::map<std::string, std::string> fakePath() const {
    return {{"PATH", gw.dir().file("fakebin") + ":/usr/bin:/bin"}};
  }
  // Fetches the confirm page for the action and takes the 32-hex-digit token from it; an empty
  // string means the page carried none.
  std::string tokenOf(const std::string& action) const {
    std::smatch m;
    std::string body = gw.get("kv1=confirm&kv2=" + action).body();
    return std::regex_search(body, m, std::regex("<CONFIRM " + action + " token=([0-9a-f]{32})>")) ? m[1].str() : "";
  }
  GatewayFixture gw;
};

TEST_F(ServersRepeatTest, AReloadOfRestartOrStopRunsNothing) {
  for (const char* action : {"restart", "stop"}) {
    SCOPED_TRACE(action);
    std::string token = tokenOf(action);
    ASSERT_FALSE(token.empty());
    std::string form = std::string("kv1=") + action + "&token=" + token;
    // The first post with a fresh token must stop qxrepeat exactly once.
    std::string first = gw.post(form, "application/x-www-form-urlencoded", fakePath()).body();
    EXPECT_NE(first.find("Stopping qxrepeat...\n"), std::string::npos) << first;
    EXPECT_EQ(readFile(gw.dir().file("calls")), "/F /IM qxrepeat.exe\n");
    // Posting the same form again, as a reload or a second click would, must be refused and leave
    // calls at its single line.
    std::string again = gw.post(form, "application/x-www-form-urlencoded", fakePath()).body();
    EXPECT_NE(again.find(std::string("Nothing was ") + (action == std::string("restart") ? "restarted" : "stopped") +
                         ": this form already ran at "),
              std::string::npos)
        << again;
    EXPECT_EQ(again.find("Stopping"), std::string::npos);
    EXPECT_EQ(again.find("Starting"), std::string::npos);
    EXPECT_EQ(readFile(gw.dir().file("calls")), "/F /IM qxrepeat.exe\n") << "taskkill ran once";
    // Removing calls lets the next action count its own stop, and lets the forged-token check
    // expect no file at all.
    std::remove(gw.dir().file("calls").c_str());
  }
  // A token this console did not write runs nothing either.
  std::string forged = gw.post("kv1=restart&token=xyz", "application/x-www-form-urlencoded", fakePath()).body();
  EXPECT_NE(forged.find("Nothing was restarted: the form's one-time token is not one this console wrote."),
            std::string::npos)
      << forged;
  // A refused token must not reach taskkill even once.
  EXPECT_FALSE(fileExists(gw.dir().file("calls")));
}

}  // namespace
