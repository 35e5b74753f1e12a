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

#include "harness.h"

extern char** environ;

namespace {

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// storescp on 127.0.0.1:port, stopped by its own pid.
class StoreScp {
 public:
  StoreScp(const std::string& aet, const std::string& outDir, int port) {
    std::string portText = std::to_string(port);
    std::vector<std::string> args = {"storescp", "--aetitle", aet, "-od", outDir, portText};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "storescp", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && pid_ > 0 && !accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~StoreScp() { stop(); }
  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string row(const std::string& body, const std::string& name) {
  size_t at = body.find("<ROW " + name + "|");
  return at == std::string::npos ? "<<missing>>" : body.substr(at, body.find('\n', at) - at);
}

TEST(StatusIntegrationTest, ReceiverStatusFollowsTheServer) {
  GatewayFixture fx;
  fx.writeMarkerTemplate({{"TABLE_RECEIVER", "<ROW $key$|$value$>\n"}});
  int port = freePort();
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

}  // namespace
