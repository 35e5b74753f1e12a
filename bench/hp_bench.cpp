// hp_bench.cpp: the cost of a whole home-page request ("hp" without live
// checks) as the web server pays it, a process per request, side by side with
// a trivial CGI program that prints a header and a 2 KB page.
//   hp_bench [runs] [other qxportal build]
// runs defaults to 300; a second qxportal binary (e.g. one linked with
// -static-libstdc++) is measured beside the first when given.
// Reports the median and 90th percentile wall time per request and the peak
// resident memory (wait4 rusage) of each, and their ratio. Target: the home
// page within 2x the trivial program.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

struct Sample {
  double millis;
  long maxRssKb;
};

// Runs program with env as its whole environment, standard output to
// /dev/null; wall time from spawn to reaping, peak memory from the child's
// rusage.
Sample runOnce(const std::string& program, const std::vector<std::string>& env) {
  bench::Launch launch;
  launch.args = {program};
  launch.env = env;
  launch.inheritEnv = false;
  bench::Measured run = bench::measure(launch);
  if (!run.started) {
    fprintf(stderr, "cannot start %s\n", program.c_str());
    exit(1);
  }
  return {run.wallMs, run.maxRssKb};
}

struct Summary {
  double median, p90;
  long maxRssKb;
};

Summary summarize(std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.millis < b.millis; });
  long rss = 0;
  for (const auto& s : samples) rss = std::max(rss, s.maxRssKb);
  return {samples[samples.size() / 2].millis, samples[samples.size() * 9 / 10].millis, rss};
}

// The trivial CGI program, compiled with the system compiler.
std::string buildTrivialCgi(const fs::path& dir, const char* extraFlag) {
  fs::path source = dir / "trivial.cpp";
  std::ofstream(source) << R"(#include <cstdio>
#include <string>
int main() {
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>\n";
  while (page.size() < 2048) page += "<p>The quick brown fox jumps over the lazy dog.</p>\n";
  page += "</body></html>\n";
  fputs("Content-type: text/html\r\n\r\n", stdout);
  fwrite(page.data(), 1, page.size(), stdout);
  return 1;
}
)";
  std::string out = (dir / (std::string("trivial") + (extraFlag ? "-static" : ""))).string();
  std::vector<std::string> args = {"c++", "-O2", "-o", out, source.string()};
  if (extraFlag) args.push_back(extraFlag);
  bench::Launch compile;
  compile.args = args;
  if (bench::measure(compile).exitStatus != 0) {
    fprintf(stderr, "cannot compile the trivial CGI program\n");
    exit(1);
  }
  return out;
}

void report(const char* name, const Summary& s) {
  printf("%-34s median %7.2f ms   p90 %7.2f ms   peak RSS %6ld KB\n", name, s.median, s.p90, s.maxRssKb);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 300;
  if (runs < 10) runs = 10;

  fs::path dir = fs::temp_directory_path() / ("qx-hp-bench-" + std::to_string(getpid()));
  fs::path conf = dir / "drives/d/HalvornRoot/conf";
  fs::create_directories(conf);
  fs::create_directories(dir / "drives/c/temp");
  for (const auto& entry : fs::directory_iterator(fs::path(QX_SOURCE_DIR) / "install/gateway/conf"))
    fs::copy_file(entry.path(), conf / entry.path().filename(), fs::copy_options::overwrite_existing);

  std::string trivial = buildTrivialCgi(dir, nullptr);
  std::string trivialStatic = buildTrivialCgi(dir, "-static-libstdc++");
  std::vector<std::string> env = {
      "GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=kv1=hp", "SERVER_PROTOCOL=HTTP/1.1",
      "QX_DRIVES=" + (dir / "drives").string(), std::string("PATH=") + QX_SOURCE_DIR + "/install/bin:/usr/bin:/bin",
      "TCP_NODELAY=1"};

  // Warm the page cache, then interleave so that both see the same machine.
  for (int i = 0; i < 10; ++i) {
    runOnce(QX_BINARY, env);
    runOnce(trivial, env);
    runOnce(trivialStatic, env);
  }
  std::string other = argc > 2 ? argv[2] : "";
  std::vector<Sample> hp, hpOther, base, baseStatic;
  for (int i = 0; i < runs; ++i) {
    hp.push_back(runOnce(QX_BINARY, env));
    if (!other.empty()) hpOther.push_back(runOnce(other, env));
    base.push_back(runOnce(trivial, env));
    baseStatic.push_back(runOnce(trivialStatic, env));
  }
  Summary h = summarize(hp), b = summarize(base), bs = summarize(baseStatic);
  printf("%d runs each, one process per request\n", runs);
  report("qxportal kv1=hp (no live checks)", h);
  if (!other.empty()) report("other qxportal build, kv1=hp", summarize(hpOther));
  report("trivial C++ CGI (2 KB page)", b);
  report("trivial, -static-libstdc++", bs);
  printf("ratio hp / trivial: %.2fx time, %.2fx memory (target: at most 2x)\n", h.median / b.median,
         static_cast<double>(h.maxRssKb) / static_cast<double>(b.maxRssKb));
  fs::remove_all(dir);
  return 0;
}
