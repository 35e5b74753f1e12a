// faults_outside_test.cpp: the outside world failing under a request: a
// receiver where nothing listens, one that drops the connection, one that
// never answers; dcm2pnm missing from PATH; a full disk while exporting or
// receiving an upload. Each request ends with its page within bounded time
// and says in a line what it did.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "faults_support.h"

namespace {

using faults::contains;
using faults::expectWholePage;

// A TCP listener on 127.0.0.1 that either drops every connection at once
// or holds it open without a word, until destroyed.
class SilentPeer {
 public:
  // Port 0 from the zeroed address lets the kernel pick a free loopback port, and getsockname
  // reads back which one it chose; port_ is set before the accept thread starts, so port() is
  // valid once construction ends.
  explicit SilentPeer(bool dropAtOnce) : drop_(dropAtOnce) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept thread loops until stop_ is set. A blocked accept only returns once the
    // destructor shuts down the listening socket; it then fails and the loop breaks.
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        // A dropped connection looks to the client like an aborted peer. A held one stays open and
        // never answers, so the client waits on its own timeouts.
        if (drop_) close(c);
        else held_.push_back(c);
      }
    });
  }
  // The order matters: stop_ first, then shutdown and close to wake accept, then join. held_ is
  // closed only after the join, so the thread can no longer append to it.
  ~SilentPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (int c : held_) close(c);
  }
  int port() const { return port_; }

 private:
  // Fixed at construction; it chooses between dropping and holding every accepted connection.
  bool drop_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Written only by the accept thread until the join in the destructor.
  std::vector<int> held_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
int deadPort() {
  // Binding to port 0 and closing without listen returns a port where connects are refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class FaultsOutside : public ::testing::Test {
 protected:
  // Maps DISK_A to d:\Archive\A and generates one patient, one study, one series and two 64x64
  // images under the host directory for that path. ASSERT_TRUE ends the test early if generation
  // fails.
  void SetUp() override {
    fx.writeMarkerTemplate();
    fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=DISK_A\nDirectory=d:\\Archive\\A\n");
    ASSERT_TRUE(faults::runQxgen({"--out", fx.drives() + "/d/Archive/A", "--patients", "1", "--studies", "1",
                                  "--series", "1", "--images", "2", "--seed", "5", "--rows", "64", "--cols", "64"}));
  }
  // Passes extra environment entries for the CGI child through to the fixture.
  CgiResult get(const std::string& query, std::map<std::string, std::string> extra = {}) const {
    return fx.get(query, std::move(extra));
  }
  // Builds the index first, so later queries such as cb0 have a series to select.
  void indexed() { expectWholePage(get("kv1=idxgen"), "idxgen"); }
  GatewayFixture fx;
};

// Receivers.conf lists DEAD, DROP and SILENT in that order, which AET_selection indexes 0, 1 and 2
// follow.
TEST_F(FaultsOutside, SendToReceiversThatFailEndsEveryPage) {
  SilentPeer dropping(true), silent(false);
  const int dead = deadPort();
  // storescu's own timeouts bound a receiver that never answers.
  auto send = [](int port) { return "storescu -to 3 -ta 3 -td 3 127.0.0.1 " + std::to_string(port); };
  fx.writeConf("Receivers.conf", "[DEAD]\nSendCommand=" + send(dead) + "\n[DROP]\nSendCommand=" + send(dropping.port()) +
                                     "\n[SILENT]\nSendCommand=" + send(silent.port()) + "\n");
  fx.writeConf("testcenter_usecases.conf", "d:\\Archive\\A\\P1\\S1\\R1\n");
  indexed();
  // Each send is timed on its own and must end with its foot within 60 seconds.
  for (int receiver = 0; receiver < 3; ++receiver) {
    auto start = std::chrono::steady_clock::now();
    CgiResult r = get("qryexdata=Send&AET_selection=" + std::to_string(receiver) + "&cb0=on");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expectWholePage(r, "send to receiver " + std::to_string(receiver));
    EXPECT_TRUE(contains(r.body(), "Send command storescu")) << r.body();
    EXPECT_LT(seconds, 60.0) << "receiver " << receiver;
  }
  // The test center shows what storescu said about each failed send.
  auto start = std::chrono::steady_clock::now();
  // Runs test use case 0 against all three receivers (aet_0 to aet_2) in one request.
  CgiResult run = fx.post("tc=Run&tuc_0=on&aet_0=on&aet_1=on&aet_2=on");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  expectWholePage(run, "test center");
  EXPECT_FALSE(contains(run.body(), "cannot access file")) << run.body();
  // Nothing listening, a dropped connection (queued for a later try), silence.
  for (const char* said : {"Connection refused", "Peer aborted Association", "Added job to queue",
                           "DUL network read timeout"}) {
    EXPECT_TRUE(contains(run.body(), said)) << said << "\n" << run.body();
  }
  EXPECT_LT(seconds, 60.0);
}

// The two receivers and the destination are echo-checked against a refusing port and a silent one.
// The page with checks must still end whole within 60 seconds.
TEST_F(FaultsOutside, StatusCheckOfReceiversThatFail) {
  SilentPeer silent(false);
  const int dead = deadPort();
  fx.writeConf("Receivers.conf", "[DEAD]\nEchoCheck=DEAD 127.0.0.1 " + std::to_string(dead) +
                                     "\n[SILENT]\nEchoCheck=SILENT 127.0.0.1 " + std::to_string(silent.port()) + "\n");
  fx.writeConf("Destinations.conf", "[GONE]\nEchoCheck=GONE 127.0.0.1 " + std::to_string(dead) + "\n");
  auto start = std::chrono::steady_clock::now();
  CgiResult r = get("kv1=hp&kv2=check");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  expectWholePage(r, "home page with checks");
  EXPECT_LT(seconds, 60.0);
}

TEST_F(FaultsOutside, MissingDcm2pnmIsALinePerImage) {
  indexed();
  // PATH with the installation's stand-ins only: no DCMTK tools.
  std::map<std::string, std::string> noTools = {{"PATH", std::string(QX_SOURCE_DIR) + "/install/bin"}};
  CgiResult view = get("qryexdata=View&cb0=on", noTools);
  expectWholePage(view, "series view");
  EXPECT_TRUE(contains(view.body(), "can't invoke dcm2pnm")) << view.body();

  // Takes the first image link in the database tree. It is cut at the closing quote, then &amp; is
  // unescaped, so "kv1=dbim&amp;kv2=X" becomes "kv1=dbim&kv2=X".
  std::string tree = fx.post("dbex=Show&db_1=on").body();
  size_t at = tree.find("kv1=dbim&amp;kv2=");
  ASSERT_NE(at, std::string::npos) << tree;
  size_t end = tree.find('"', at);
  std::string query = tree.substr(at, end - at);
  for (size_t amp; (amp = query.find("&amp;")) != std::string::npos;) query.replace(amp, 5, "&");
  CgiResult images = get(query, noTools);
  expectWholePage(images, "image view");
  EXPECT_TRUE(contains(images.body(), "can't invoke dcm2pnm")) << images.body();
  EXPECT_TRUE(contains(images.body(), "Image load incomplete")) << images.body();
}

TEST_F(FaultsOutside, FullDiskDuringExportLeavesNoPartialCopies) {
  indexed();
  std::string target = fx.drives() + "/c/temp/out";
  // Files of the CGI child are limited to 4096 bytes for this export only.
  CgiResult r = faults::withFileSizeLimit(4096, [&] {
    return get("qryexdata=Export&export_path=c%3A%5Ctemp%5Cout&cb0=on");
  });
  expectWholePage(r, "export on a full disk");
  EXPECT_TRUE(contains(r.body(), "can't copy")) << r.body();
  // Complete or nothing: no file shorter than its source is left behind.
  if (std::filesystem::exists(target)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(target)) {
      if (e.is_regular_file()) ADD_FAILURE() << "partial copy left: " << e.path() << " " << e.file_size() << " bytes";
    }
  }
}

TEST_F(FaultsOutside, FullDiskDuringUploadGivesNoAnswerAndNoFile) {
  std::string uploads = fx.dir().file("uploads");
  mkdir(uploads.c_str(), 0700);
  // The multipart body uses boundary B: a field kv1=main and a file field f carrying 200000 bytes,
  // far over the 10000-byte limit.
  std::string body = "--B\r\nContent-Disposition: form-data; name=\"kv1\"\r\n\r\nmain\r\n"
                     "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.dcm\"\r\n\r\n" +
                     std::string(200000, 'd') + "\r\n--B--\r\n";
  CgiResult r = faults::withFileSizeLimit(10000, [&] {
    // TMPDIR points at the uploads directory, so any temporary file of the upload would show up
    // there.
    return fx.post(body, "multipart/form-data; boundary=B", {{"TMPDIR", uploads}});
  });
  // Exit status 255 with empty output and an empty uploads directory is the expected outcome.
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(listDirectory(uploads), std::vector<std::string>{});
}

}  // namespace
