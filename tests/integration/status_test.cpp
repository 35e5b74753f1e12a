// status_test.cpp: the home page's live status against a real DICOM server
// (DCMTK storescp) checked through the installation's CheckSCP.bat.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

std::string row(const std::string& body, const std::string& name) {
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
  fx.writeMarkerTemplate({{"TABLE_RECEIVER", "<ROW $key$|$value$>\n"}});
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
    EXPECT_EQ(row(page, "LIVE"), "<ROW LIVE|running>");
    EXPECT_EQ(row(page, "DEAD"), "<ROW DEAD|down>");
  }
  EXPECT_TRUE(listDirectory(fx.drives() + "/c/temp").empty());
}

// A socket on 127.0.0.1 that listens but never accepts: connections complete
// in the kernel and then nothing answers, like a hung partner.
class HungListener {
 public:
  HungListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
  }
  ~HungListener() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Down partners say why, in echoscu's words: a closed port is refused, a
// partner that never answers times out, a server that refuses every
// association rejects it. The two hung partners are checked side by side.
TEST(StatusIntegrationTest, DownPartnersSayWhy) {
  GatewayFixture fx;
  fx.writeMarkerTemplate({{"TABLE_DESTINATION", "<ROW $key$|$value$|$reason$>\n"}});
  int closedPort = freeLoopbackPort();
  ASSERT_GT(closedPort, 0);
  ASSERT_FALSE(acceptsOnLoopback(closedPort));
  HungListener hung1, hung2;
  ASSERT_GT(hung1.port(), 0);
  ASSERT_GT(hung2.port(), 0);
  StoreScp refusing("QXWHY", fx.dir().path(), 0, {"--refuse"});
  ASSERT_TRUE(refusing.started());
  StoreScp live("QXWHY", fx.dir().path());
  ASSERT_TRUE(live.started());
  fx.writeConf("Destinations.conf", "[CLOSED]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(closedPort) +
                                        "\n[HUNG1]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(hung1.port()) +
                                        "\n[HUNG2]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(hung2.port()) +
                                        "\n[REFUSING]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(refusing.port()) +
                                        "\n[LIVE]\nEchoCheck=QXWHY 127.0.0.1 " + std::to_string(live.port()) + "\n");
  std::string page = fx.get("kv1=hp&kv2=check").body();
  EXPECT_NE(row(page, "CLOSED").find("|down|"), std::string::npos) << page;
  EXPECT_NE(row(page, "CLOSED").find("Connection refused"), std::string::npos) << page;
  EXPECT_NE(row(page, "HUNG1").find("timeout"), std::string::npos) << page;
  EXPECT_NE(row(page, "HUNG2").find("timeout"), std::string::npos) << page;
  EXPECT_NE(row(page, "REFUSING").find("|down|"), std::string::npos) << page;
  EXPECT_NE(row(page, "REFUSING").find("Association Rejected"), std::string::npos) << page;
  EXPECT_EQ(row(page, "LIVE"), "<ROW LIVE|running|>");
}

}  // namespace
