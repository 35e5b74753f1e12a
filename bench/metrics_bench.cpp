// metrics_bench.cpp: one scrape of /QX/metrics ("kv1=metrics") with five
// answering partners, side by side with the home page with live checks
// ("hp&kv2=check") of the same partners: the scrape runs the same checks
// and reads a few files, so it should cost no more than the page.
//   metrics_bench [runs]
// The partners are five storescp on 127.0.0.1; the installation is laid out
// as deployed (qxecho in bin/ on the CGI's PATH after install/bin), with two
// database locations, a series index and a queue job, so that every family
// of the scrape is read. Target: the scrape within 1.2x the page (medians,
// alternated).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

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

[[noreturn]] void giveUp(const std::string& why) {
  fprintf(stderr, "%s\n", why.c_str());
  stopServers();
  exit(1);
}

void awaitAnswer(int port) {
  for (int i = 0; i < 100; ++i) {
    if (bench::run({"echoscu", "-aec", "QXBENCH", "127.0.0.1", std::to_string(port)}, {}, nullptr, true).exitStatus ==
        0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  giveUp("storescp on port " + std::to_string(port) + " does not answer");
}

struct Request {
  double ms = 0;
  std::string output;
};

Request request(const std::vector<std::string>& env, const std::string& query) {
  bench::Launch launch;
  launch.args = {QX_BINARY};
  launch.env = env;
  launch.env.push_back("QUERY_STRING=" + query);
  launch.inheritEnv = false;
  launch.keepOutput = true;
  bench::Measured m = bench::measure(launch);
  return {m.wallMs, m.output};
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 3;
  if (runs < 1) runs = 1;
  fs::path dir = fs::temp_directory_path() / ("qx-metrics-bench-" + std::to_string(getpid()));
  fs::path conf = dir / "drives/d/HalvornRoot/conf";
  fs::create_directories(conf);
  fs::create_directories(dir / "drives/c/temp");
  fs::copy_file(fs::path(QX_SOURCE_DIR) / "install/gateway/conf/doc_templates_qx.conf", conf / "doc_templates_qx.conf");
  bench::writeFile(conf / "Receivers.conf", "");
  bench::writeFile(conf / "DatabaseLocations.conf",
                   "[1]\nDevice=DB1\nDirectory=d:\\Archive\\DB1\n[2]\nDevice=DB2\nDirectory=d:\\Archive\\DB2\n");
  fs::create_directories(dir / "drives/d/Archive/DB1");
  fs::create_directories(dir / "drives/d/Archive/DB2");
  bench::writeFile(dir / "drives/d/HalvornRoot/FDB/dblocations.dat", std::string(768 * 1000, '\0'));
  bench::writeFile(dir / "drives/d/HalvornRoot/Queue/02_CJ_20261214_100000_000", "storescu x d:\\a\\*\n");
  fs::create_directories(dir / "bin");
  fs::copy_file(QX_ECHO_PROGRAM, dir / "bin/qxecho");
  const char* systemPath = getenv("PATH");
  std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "SERVER_PROTOCOL=HTTP/1.1",
                                  "REMOTE_ADDR=127.0.0.1", "QX_DRIVES=" + (dir / "drives").string(),
                                  "PATH=" + std::string(QX_SOURCE_DIR) + "/install/bin:" + (dir / "bin").string() +
                                      ":" + (systemPath ? systemPath : "/usr/bin:/bin"),
                                  "TCP_NODELAY=1"};

  std::string destinations;
  for (int i = 0; i < 5; ++i) {
    int port = bench::freeLoopbackPort();
    pid_t server = bench::startStoreScp("QXBENCH", port, dir / ("incoming" + std::to_string(i)));
    if (server < 0) giveUp("cannot start storescp");
    startedServers().push_back(server);
    awaitAnswer(port);
    destinations += "[PARTNER" + std::to_string(i + 1) + "]\nEchoCheck=QXBENCH 127.0.0.1 " + std::to_string(port) + "\n";
  }
  bench::writeFile(conf / "Destinations.conf", destinations);

  std::vector<double> scrapes, pages;
  Request scrape, page;
  for (int r = 0; r < runs * 5; ++r) {
    scrape = request(env, "kv1=metrics");
    page = request(env, "kv1=hp&kv2=check");
    scrapes.push_back(scrape.ms);
    pages.push_back(page.ms);
  }
  // Every partner answered in the last scrape and the last page, or the
  // figures would compare other work.
  size_t upLines = 0;
  for (size_t at = scrape.output.find("\nqxportal_partner_up{"); at != std::string::npos;
       at = scrape.output.find("\nqxportal_partner_up{", at + 1)) {
    std::string line = scrape.output.substr(at + 1, scrape.output.find('\n', at + 1) - at - 1);
    if (line.size() > 2 && line.compare(line.size() - 2, 2, " 1") == 0) ++upLines;
  }
  size_t running = count(page.output, "data-status=\"running\">");
  printf("scrape: %zu partners up; page: %zu running\n", upLines, running);
  if (upLines != 5 || running != 5) giveUp("not all five partners answered:\n" + scrape.output);
  double ours = bench::median(scrapes), floor = bench::median(pages);
  double ratio = ours / floor;
  printf("%-44s scrape %8.1f ms   page %8.1f ms   ratio %.2f (target <= 1.20) %s\n",
         "metrics scrape vs home page, five answering", ours, floor, ratio, ratio <= 1.2 ? "ok" : "MISSED");
  bench::tableRow("metrics scrape, five partners answering", bench::ms(ours),
                  bench::ms(floor) + " (home page with live checks, same partners)", ratio, "<= 1.2x");
  stopServers();
  fs::remove_all(dir);
  return 0;
}
