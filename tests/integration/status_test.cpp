// status_test.cpp: the home page's live status against a real DICOM server
// (DCMTK storescp) checked through the installation's CheckSCP.bat.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

// The row as the page shows it once every check has ended.
std::string row(const std::string& page, const std::string& name) {
  std::string body = settleStatusFills(page);
  size_t at = body.find("<ROW " + name + "|");
  return at == std::string::npos ? "<<missing>>" : body.substr(at, body.find('\n', at) - at);
}

TEST(StatusIntegrationTest, ReceiverStatusFollowsTheServer) {
  GatewayFixture fx;
  fx.writeMarkerTemplate({{"TABLE_RECEIVER", "<ROW $key$|$value$>\n"}});
  int port = freeLoopbackPort();
  ASSERT_GT(port, 0);
  std::string echo = "QXSTATUS 127.0.0.1 " + std::to_string(port);
  fx.writeConf("Receivers.conf", "[LIVE]\nEchoCheck=" + echo + "\n[PLAIN]\nCommand=storescp 1\n");

  StoreScp server("QXSTATUS", fx.dir().path(), port);
  ASSERT_TRUE(server.started());
  std::string checked = fx.get("kv1=hp&kv2=check").body();
  EXPECT_EQ(row(checked, "LIVE"), "<ROW LIVE|running>");
  EXPECT_EQ(row(checked, "PLAIN"), "<ROW PLAIN|echo not configured>");
  EXPECT_EQ(row(fx.get("kv1=hp").body(), "LIVE"), "<ROW LIVE|unknown>");

  server.stop();
  checked = fx.get("kv1=hp&kv2=check").body();
  EXPECT_EQ(row(checked, "LIVE"), "<ROW LIVE|down>");
  EXPECT_EQ(row(checked, "PLAIN"), "<ROW PLAIN|echo not configured>");
}

// Home pages checked at the same time through the installation's
// CheckSCP.bat: each sees the running partner running and the stopped one
// down (with one shared log, some of them read another check's verdict).
TEST(StatusIntegrationTest, ParallelHomePagesSeeTheirOwnChecks) {
  GatewayFixture fx;
  fx.writeMarkerTemplate({{"TABLE_RECEIVER", "<ROW $key$|$value$>\n<WHY $reason$>\n"}});
  int livePort = freeLoopbackPort();
  ASSERT_GT(livePort, 0);
  StoreScp server("QXPARALLEL", fx.dir().path(), livePort);
  ASSERT_TRUE(server.started());
  int deadPort = freeLoopbackPort();
  ASSERT_GT(deadPort, 0);
  ASSERT_FALSE(acceptsOnLoopback(deadPort));
  fx.writeConf("Receivers.conf", "[LIVE]\nEchoCheck=QXPARALLEL 127.0.0.1 " + std::to_string(livePort) +
                                     "\n[DEAD]\nEchoCheck=QXPARALLEL 127.0.0.1 " + std::to_string(deadPort) + "\n");
  constexpr int kPages = 16;
  std::vector<std::string> pages(kPages);
  std::vector<std::thread> requests;
  for (int i = 0; i < kPages; ++i)
    requests.emplace_back([&, i] { pages[static_cast<size_t>(i)] = fx.get("kv1=hp&kv2=check").body(); });
  for (auto& request : requests) request.join();
  for (const auto& page : pages) {
    EXPECT_EQ(row(page, "LIVE"), "<ROW LIVE|running>") << page;
    EXPECT_EQ(row(page, "DEAD"), "<ROW DEAD|down>");
  }
  EXPECT_TRUE(listDirectory(fx.drives() + "/c/temp").empty());
}

// Partners of every kind, checked side by side on one home page through the
// installation's CheckSCP.bat: a closed port, two that never answer, a
// server that refuses every association and one that answers. extraEnv
// picks the checker the script uses.
std::string pageOfEveryKindOfPartner(const std::map<std::string, std::string>& extraEnv) {
  GatewayFixture fx;
  fx.writeMarkerTemplate({{"TABLE_DESTINATION", "<ROW $key$|$value$|$reason$>\n"}});
  int closedPort = freeLoopbackPort();
  EXPECT_GT(closedPort, 0);
  EXPECT_FALSE(acceptsOnLoopback(closedPort));
  HungListener hung1, hung2;
  EXPECT_GT(hung1.port(), 0);
  EXPECT_GT(hung2.port(), 0);
  StoreScp refusing("QXWHY", fx.dir().path(), 0, {"--refuse"});
  EXPECT_TRUE(refusing.started());
  StoreScp live("QXWHY", fx.dir().path());
  EXPECT_TRUE(live.started());
  fx.writeConf("Destinations.conf", "[CLOSED]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(closedPort) +
                                        "\n[HUNG1]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(hung1.port()) +
                                        "\n[HUNG2]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(hung2.port()) +
                                        "\n[REFUSING]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(refusing.port()) +
                                        "\n[LIVE]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(live.port()) + "\n");
  return fx.get("kv1=hp&kv2=check", extraEnv).body();
}

// Down partners say why, in the words of the build's qxecho (the checker
// the installation finds first).
TEST(StatusIntegrationTest, DownPartnersSayWhy) {
  std::string page = pageOfEveryKindOfPartner({});
  EXPECT_EQ(row(page, "CLOSED"), "<ROW CLOSED|down|Association Request Failed: Connection refused>") << page;
  EXPECT_EQ(row(page, "HUNG1"), "<ROW HUNG1|down|no answer within 5 s (association)>") << page;
  EXPECT_EQ(row(page, "HUNG2"), "<ROW HUNG2|down|no answer within 5 s (association)>") << page;
  EXPECT_EQ(row(page, "REFUSING"),
            "<ROW REFUSING|down|Association Rejected: rejected permanently by the called application: no reason "
            "given>")
      << page;
  EXPECT_EQ(row(page, "LIVE"), "<ROW LIVE|running|>");
}

// Without qxecho (none named, none beside the script, none on PATH) the
// script checks with DCMTK's echoscu, and the reasons are echoscu's.
TEST(StatusIntegrationTest, WithoutQxechoTheScriptFallsBackToEchoscu) {
  std::string page = pageOfEveryKindOfPartner(
      {{"QX_ECHO", ""}, {"PATH", std::string(QX_SOURCE_DIR) + "/install/bin:/usr/local/bin:/usr/bin:/bin"}});
  EXPECT_NE(row(page, "CLOSED").find("|down|"), std::string::npos) << page;
  EXPECT_NE(row(page, "CLOSED").find("Connection refused"), std::string::npos) << page;
  EXPECT_NE(row(page, "HUNG1").find("timeout"), std::string::npos) << page;
  EXPECT_NE(row(page, "HUNG2").find("timeout"), std::string::npos) << page;
  EXPECT_NE(row(page, "REFUSING").find("Association Rejected: Result: Rejected Permanent"), std::string::npos)
      << page;
  EXPECT_EQ(row(page, "LIVE"), "<ROW LIVE|running|>");
}

// The script's choice of checker: the program QX_ECHO names, else qxecho
// beside the script, else qxecho on PATH, else echoscu. Stand-in checkers
// fail with their own name, which the log's reason line then shows.
TEST(StatusIntegrationTest, CheckScriptFindsItsChecker) {
  TempDir dir;
  auto standIn = [&](const std::string& relative, const std::string& name) {
    dir.write(relative, "#!/bin/sh\necho \"E: " + name + " $*\" >&2\nexit 1\n");
    chmod(dir.file(relative).c_str(), 0755);
  };
  const std::string script = readFile(std::string(QX_SOURCE_DIR) + "/install/bin/CheckSCP.bat");
  for (const char* site : {"with", "without"}) {
    dir.write(std::string(site) + "/CheckSCP.bat", script);
    chmod(dir.file(std::string(site) + "/CheckSCP.bat").c_str(), 0755);
  }
  standIn("with/qxecho", "beside");
  standIn("named/checker", "named");
  standIn("path/qxecho", "on-path");
  standIn("echoscu-only/echoscu", "echoscu");
  struct Case {
    const char* site;
    std::string qxEcho;
    std::string pathFirst;
    std::string checker;
  };
  const std::vector<Case> cases = {
      {"with", dir.file("named/checker"), dir.file("path"), "named"},
      {"with", "", dir.file("path"), "beside"},
      {"without", dir.file("named/missing"), dir.file("path"), "on-path"},
      {"without", "", dir.file("echoscu-only"), "echoscu"},
  };
  for (const Case& c : cases) {
    std::string log = dir.file("check.log");
    std::vector<std::string> args = {"env", "-i", "PATH=" + c.pathFirst + ":/usr/bin:/bin"};
    if (!c.qxEcho.empty()) args.push_back("QX_ECHO=" + c.qxEcho);
    for (const std::string& a :
         {dir.file(std::string(c.site) + "/CheckSCP.bat"), std::string("QXAE"), std::string("host"),
          std::string("104"), log})
      args.push_back(a);
    EXPECT_EQ(runProgram(args), 0) << c.checker;
    EXPECT_EQ(readFile(log), "1\nwhy: " + c.checker + " -aet QXPORTAL -aec QXAE -to 5 -ta 5 -td 5 host 104\n");
  }
}

// A check script that hangs (here: it waits for a child that sleeps) is
// ended by the console at its wall-clock bound, with what it started, and
// its partner shows down with that reason; a quote in EchoCheck is refused
// before anything starts.
TEST(StatusIntegrationTest, OverdueCheckIsEndedAndSaysWhy) {
  GatewayFixture fx;
  fx.writeMarkerTemplate({{"TABLE_DESTINATION", "<ROW $key$|$value$|$reason$>\n"}});
  fx.dir().write("bin/CheckSCP.bat", "#!/bin/sh\nsleep 60 &\necho $! > \"" + fx.dir().file("child.pid") +
                                         "\"\nwait\necho 0 > \"$4\"\n");
  chmod(fx.dir().file("bin/CheckSCP.bat").c_str(), 0755);
  fx.writeConf("Destinations.conf", "[HANGS]\nEchoCheck=QXAE 127.0.0.1 104\n[QUOTED]\nEchoCheck=QXAE \"a b\" 104\n");
  const char* path = getenv("PATH");
  auto started = std::chrono::steady_clock::now();
  std::string page = fx.get("kv1=hp&kv2=check", {{"QX_CHECK_LIMIT", "1"},
                                                 {"PATH", fx.dir().file("bin") + ":" + (path ? path : "/bin")}})
                         .body();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(row(page, "HANGS"), "<ROW HANGS|down|the check did not end within 1 s and was stopped>") << page;
  EXPECT_EQ(row(page, "QUOTED"), "<ROW QUOTED|down|>") << page;
  EXPECT_NE(page.find("hold a quote (\"), which a check does not take"), std::string::npos) << page;
  EXPECT_LT(seconds, 30) << "the page waited for the hung script";
  int child = atoi(readFile(fx.dir().file("child.pid")).c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Gone, or a zombie whose reaping is up to whoever adopted it.
    std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
    size_t paren = stat.rfind(')');
    gone = kill(child, 0) != 0 || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the script's child " << child << " still runs";
}

}  // namespace
