// live_checks_bench.cpp: the home page with live checks ("hp&kv2=check") of
// five partners, checked through the installation's CheckSCP.bat, side by
// side with single checks.
//   live_checks_bench [runs]
// The installation is laid out as deployed: qxecho, the check's C-ECHO
// client, in bin/ on the CGI's PATH after install/bin.
// Two cases: two of the five partners never answer (a socket on 127.0.0.1
// that listens but never accepts, so the check waits for its timeout), and
// all five answer (storescp on 127.0.0.1). Targets: the first page within
// 1.2x one check against a hung partner; the second within 1.2x the slowest
// single echoscu run against the answering partners, and (a row of its own)
// against the slowest single qxecho run, the check's own client. The
// receivers and the clients run with TCP_NODELAY, so that no floor waits on
// a delayed acknowledgement. One more row compares a single check through
// CheckSCP.bat with qxecho and with echoscu (the script's fallback when no
// qxecho is found).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

// The servers this benchmark started, stopped by their process ids.
std::vector<pid_t>& startedServers() {
  static std::vector<pid_t> servers;
  return servers;
}

void stopServers() {
  for (pid_t pid : startedServers()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  startedServers().clear();
}

// Ends the benchmark without leaving its servers behind.
[[noreturn]] void giveUp(const std::string& why) {
  fprintf(stderr, "%s\n", why.c_str());
  stopServers();
  exit(1);
}

// A socket that completes connections in the kernel but never accepts or
// answers them: a partner that hangs.
int hungListener(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    giveUp("cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// Waits until a C-ECHO to the port succeeds (storescp is listening).
void awaitAnswer(int port) {
  for (int i = 0; i < 100; ++i) {
    bench::Measured echo = bench::run({"echoscu", "-aec", "QXBENCH", "127.0.0.1", std::to_string(port)}, {}, nullptr,
                                      true);
    if (echo.exitStatus == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  giveUp("storescp on port " + std::to_string(port) + " does not answer");
}

struct Installation {
  fs::path root;
  std::string path;  // the CGI's PATH: install/bin, the installation's bin/ (qxecho), the system's
  std::vector<std::string> env;
};

Installation makeInstallation(const fs::path& dir) {
  fs::path conf = dir / "drives/d/HalvornRoot/conf";
  fs::create_directories(conf);
  fs::create_directories(dir / "drives/c/temp");
  fs::copy_file(fs::path(QX_SOURCE_DIR) / "install/gateway/conf/doc_templates_qx.conf", conf / "doc_templates_qx.conf");
  bench::writeFile(conf / "Receivers.conf", "");
  fs::create_directories(dir / "bin");
  fs::copy_file(QX_ECHO_PROGRAM, dir / "bin/qxecho");
  const char* systemPath = getenv("PATH");
  std::string path = std::string(QX_SOURCE_DIR) + "/install/bin:" + (dir / "bin").string() + ":" +
                     (systemPath ? systemPath : "/usr/bin:/bin");
  return {dir,
          path,
          {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=kv1=hp&kv2=check",
           "SERVER_PROTOCOL=HTTP/1.1", "QX_DRIVES=" + (dir / "drives").string(), "PATH=" + path, "TCP_NODELAY=1"}};
}

void writeDestinations(const Installation& inst, const std::vector<int>& ports) {
  std::string text;
  for (size_t i = 0; i < ports.size(); ++i)
    text += "[PARTNER" + std::to_string(i + 1) + "]\nEchoCheck=QXBENCH 127.0.0.1 " + std::to_string(ports[i]) + "\n";
  bench::writeFile(inst.root / "drives/d/HalvornRoot/conf/Destinations.conf", text);
}

double pageMs(const Installation& inst, int* runningRows, int* downRows) {
  bench::Launch launch;
  launch.args = {QX_BINARY};
  launch.env = inst.env;
  launch.inheritEnv = false;
  launch.keepOutput = true;
  bench::Measured page = bench::measure(launch);
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (size_t at = page.output.find(needle); at != std::string::npos; at = page.output.find(needle, at + 1)) ++n;
    return n;
  };
  *runningRows = count("data-status=\"running\">");
  *downRows = count("data-status=\"down\">");
  return page.wallMs;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One check as the page runs it: CheckSCP.bat with its own log, with the
// installation's PATH (qxecho found), or with the system's alone and no
// QX_ECHO (the script falls back to echoscu). With mustAnswer, a check that
// finds the partner down ends the benchmark: its time would mean nothing.
double singleCheckMs(const Installation& inst, int port, bool withQxecho = true, bool mustAnswer = false) {
  std::string log = (inst.root / "single.log").string();
  bench::Launch launch;
  launch.args = {std::string(QX_SOURCE_DIR) + "/install/bin/CheckSCP.bat", "QXBENCH", "127.0.0.1",
                 std::to_string(port), log};
  const char* systemPath = getenv("PATH");
  launch.env = {"TCP_NODELAY=1", withQxecho ? "PATH=" + inst.path
                                            : std::string("PATH=") + (systemPath ? systemPath : "/usr/bin:/bin")};
  launch.inheritEnv = false;
  bench::Measured check = bench::measure(launch);
  if (mustAnswer && readText(log).substr(0, 1) != "0")
    giveUp("the check of port " + std::to_string(port) + " failed: " + readText(log));
  return check.wallMs;
}

double echoMs(int port) {
  return bench::run({"echoscu", "-aet", "QXPORTAL", "-aec", "QXBENCH", "-to", "5", "-ta", "5", "-td", "5",
                     "127.0.0.1", std::to_string(port)},
                    {"TCP_NODELAY=1"}, nullptr, true)
      .wallMs;
}

double qxechoMs(int port) {
  return bench::run({QX_ECHO_PROGRAM, "-aet", "QXPORTAL", "-aec", "QXBENCH", "-to", "5", "-ta", "5", "-td", "5",
                     "127.0.0.1", std::to_string(port)},
                    {"TCP_NODELAY=1"}, nullptr, true)
      .wallMs;
}

// One line of figures, and the row of the summary table of `make bench`.
void verdict(const char* what, double page, double reference, const std::string& work, const std::string& floorName) {
  double ratio = page / reference;
  printf("%-44s page %8.1f ms   reference %8.1f ms   ratio %.2f (target <= 1.20) %s\n", what, page, reference,
         ratio, ratio <= 1.2 ? "ok" : "MISSED");
  bench::tableRow(work, bench::ms(page), bench::ms(reference) + " (" + floorName + ")", ratio, "<= 1.2x");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 3;
  if (runs < 1) runs = 1;
  fs::path dir = fs::temp_directory_path() / ("qx-live-checks-bench-" + std::to_string(getpid()));
  Installation inst = makeInstallation(dir);

  std::vector<int> answering;
  for (int i = 0; i < 5; ++i) {
    int port = bench::freeLoopbackPort();
    pid_t server = bench::startStoreScp("QXBENCH", port, dir / ("incoming" + std::to_string(i)), {"TCP_NODELAY=1"});
    if (server < 0) giveUp("cannot start storescp");
    startedServers().push_back(server);
    answering.push_back(port);
  }
  for (int port : answering) awaitAnswer(port);
  int hungPortA = 0, hungPortB = 0;
  int hungA = hungListener(&hungPortA), hungB = hungListener(&hungPortB);

  int running = 0, down = 0;
  // All five answer: against the slowest single echoscu run.
  writeDestinations(inst, answering);
  std::vector<double> pages, slowestEcho, slowestQxecho;
  for (int r = 0; r < runs * 5; ++r) {
    pages.push_back(pageMs(inst, &running, &down));
    double slowest = 0, slowestOwn = 0;
    for (int port : answering) slowest = std::max(slowest, echoMs(port));
    for (int port : answering) slowestOwn = std::max(slowestOwn, qxechoMs(port));
    slowestEcho.push_back(slowest);
    slowestQxecho.push_back(slowestOwn);
  }
  printf("five answering: %d running, %d down\n", running, down);
  verdict("five answering vs slowest single echoscu", bench::median(pages), bench::median(slowestEcho),
          "home page, five partners answering", "the slowest single echoscu");
  verdict("five answering vs slowest single qxecho", bench::median(pages), bench::median(slowestQxecho),
          "home page, five partners answering", "the slowest single qxecho");

  // One check through the script, with each checker, alternated.
  std::vector<double> withQxecho, withEchoscu;
  for (int r = 0; r < runs * 5; ++r) {
    withQxecho.push_back(singleCheckMs(inst, answering[0], true, true));
    withEchoscu.push_back(singleCheckMs(inst, answering[0], false, true));
  }
  double qxechoCheck = bench::median(withQxecho), echoscuCheck = bench::median(withEchoscu);
  printf("%-44s qxecho %8.1f ms   echoscu %8.1f ms     ratio %.2f\n", "one CheckSCP.bat check, qxecho vs echoscu",
         qxechoCheck, echoscuCheck, qxechoCheck / echoscuCheck);
  bench::tableRow("one CheckSCP.bat check with qxecho", bench::ms(qxechoCheck),
                  bench::ms(echoscuCheck) + " (the same check with echoscu)", qxechoCheck / echoscuCheck, "-");

  // Two of five hung: against one check of a hung partner.
  writeDestinations(inst, {answering[0], hungPortA, answering[1], hungPortB, answering[2]});
  pages.clear();
  std::vector<double> hungChecks;
  for (int r = 0; r < runs; ++r) {
    pages.push_back(pageMs(inst, &running, &down));
    hungChecks.push_back(singleCheckMs(inst, hungPortA));
  }
  printf("two hung of five: %d running, %d down\n", running, down);
  verdict("two hung of five vs one hung check", bench::median(pages), bench::median(hungChecks),
          "home page, two of five partners never answer", "one check that times out");

  close(hungA);
  close(hungB);
  stopServers();
  fs::remove_all(dir);
  return 0;
}
