// hp_bench.cpp: start-up cost of whole page requests as the web server pays
// it, a process per request: "rec", "dest", "main" and "hp" (no live
// checks) side by side with a trivial dynamically linked C CGI program that
// prints a header and a 2 KB page.
//   hp_bench [pairs] [other build of the program, e.g. build/qxportal-dicom]
//   (QX_CONFIG=<file> hp_bench ...: every page reads that configuration file)
//   (BENCH_LISTED=<location> hp_bench ...: the installation lists that
//   location, e.g. one of a million series laid out by scale_bench, its
//   series index is built by idxgen as a site's is, and the empty query
//   form, which says of each listed location whether it changed since the
//   series index was written, is measured too)
// pairs (default 300, at least 30): each pair runs one page request and the
// trivial program right after it, pages in turn, so both see the same
// machine. Reports the median and 90th percentile wall time and the peak
// resident memory (through peak_rss) of each page and of the floor, and their
// ratios. Goal: every page at most 1.3x the trivial program.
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

// The trivial CGI program, plain C, compiled with the system compiler and
// linked dynamically (the default).
std::string buildTrivialCgi(const fs::path& dir) {
  fs::path source = dir / "trivial.c";
  std::ofstream(source) << R"(#include <stdio.h>
#include <string.h>
int main(void) {
  static char page[4096];
  strcpy(page, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>\n");
  while (strlen(page) < 2048) strcat(page, "<p>The quick brown fox jumps over the lazy dog.</p>\n");
  strcat(page, "</body></html>\n");
  fputs("Content-type: text/html\r\n\r\n", stdout);
  fwrite(page, 1, strlen(page), stdout);
  return 0;
}
)";
  std::string out = (dir / "trivial").string();
  bench::Launch compile;
  compile.args = {"cc", "-O2", "-o", out, source.string()};
  if (bench::measure(compile).exitStatus != 0) {
    fprintf(stderr, "cannot compile the trivial CGI program\n");
    exit(1);
  }
  return out;
}

// The program's own peak memory (see bench::peakRssKb).
long peakOf(const std::string& program, const std::vector<std::string>& env) {
  bench::Launch launch;
  launch.args = {program};
  launch.env = env;
  launch.inheritEnv = false;
  return bench::peakRssKb(launch);
}

void report(const char* name, const Summary& s) {
  printf("%-34s median %7.2f ms   p90 %7.2f ms   peak RSS %6ld KB\n", name, s.median, s.p90, s.maxRssKb);
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = argc > 1 ? atoi(argv[1]) : 300;
  if (pairs < 30) pairs = 30;

  fs::path dir = fs::temp_directory_path() / ("qx-hp-bench-" + std::to_string(getpid()));
  fs::path conf = dir / "drives/d/HalvornRoot/conf";
  fs::create_directories(conf);
  fs::create_directories(dir / "drives/c/temp");
  for (const auto& entry : fs::directory_iterator(fs::path(QX_SOURCE_DIR) / "install/gateway/conf"))
    fs::copy_file(entry.path(), conf / entry.path().filename(), fs::copy_options::overwrite_existing);

  std::string trivial = buildTrivialCgi(dir);
  const char* listed = getenv("BENCH_LISTED");
  const bool withLocation = listed && *listed;
  if (withLocation) {
    fs::path location = fs::absolute(listed);
    std::ofstream(conf / "DatabaseLocations.conf")
        << "[1]\nDevice=Listed\nDirectory=e:\\" << location.filename().string() << "\n";
    fs::create_directories(conf.parent_path() / "FDB");
  }
  // QX_CONFIG in the bench's own environment: the pages read that
  // configuration file as a packaged installation's do.
  const char* configFile = getenv("QX_CONFIG");
  auto envFor = [&](const std::string& page) {
    std::vector<std::string> env{"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=GET", "QUERY_STRING=kv1=" + page,
                                 "SERVER_PROTOCOL=HTTP/1.1", "QX_DRIVES=" + (dir / "drives").string(),
                                 std::string("PATH=") + QX_SOURCE_DIR + "/install/bin:/usr/bin:/bin",
                                 "TCP_NODELAY=1"};
    if (configFile && *configFile) env.push_back(std::string("QX_CONFIG=") + configFile);
    if (withLocation) env.push_back("QX_DRIVE_E=" + fs::absolute(listed).parent_path().string());
    return env;
  };
  if (withLocation) {
    // The series index as a site gets it: idxgen through the program.
    Sample built = runOnce(QX_BINARY, envFor("idxgen"));
    printf("series index built by idxgen in %.1f s\n", built.millis / 1000);
  }
  std::vector<std::string> pages = {"rec", "dest", "main", "hp"};
  if (withLocation) pages.push_back("query");
  std::string other = argc > 2 ? argv[2] : "";

  // Warm the page cache, then alternate page and floor.
  for (int i = 0; i < 5; ++i)
    for (const auto& page : pages) {
      runOnce(QX_BINARY, envFor(page));
      if (!other.empty()) runOnce(other, envFor(page));
      runOnce(trivial, envFor(page));
    }
  std::vector<std::vector<Sample>> ours(pages.size()), theirs(pages.size()), otherBuild(pages.size());
  for (int i = 0; i < pairs; ++i) {
    for (size_t p = 0; p < pages.size(); ++p) {
      std::vector<std::string> env = envFor(pages[p]);
      ours[p].push_back(runOnce(QX_BINARY, env));
      if (!other.empty()) otherBuild[p].push_back(runOnce(other, env));
      theirs[p].push_back(runOnce(trivial, env));
    }
  }
  printf("%d alternated pairs per page, one process per request\n", pairs);
  for (size_t p = 0; p < pages.size(); ++p) {
    Summary q = summarize(ours[p]), t = summarize(theirs[p]);
    q.maxRssKb = peakOf(QX_BINARY, envFor(pages[p]));
    t.maxRssKb = peakOf(trivial, envFor(pages[p]));
    std::string name = "qxportal kv1=" + pages[p];
    report(name.c_str(), q);
    if (!other.empty()) report((fs::path(other).filename().string() + " kv1=" + pages[p]).c_str(), summarize(otherBuild[p]));
    report("  trivial C CGI (2 KB page)", t);
    char oursText[64], floorText[64];
    snprintf(oursText, sizeof oursText, "%.2f ms, %ld KB peak", q.median, q.maxRssKb);
    snprintf(floorText, sizeof floorText, "%.2f ms, %ld KB (trivial C CGI)", t.median, t.maxRssKb);
    std::string what = "start-up: \"" + pages[p] + "\"" + (pages[p] == "hp" ? " (no live checks)" : "");
    if (pages[p] == "query") what = "empty query form, a location of " + fs::path(listed).filename().string() + " listed";
    bench::tableRow(what, oursText, floorText, q.median / t.median, "<= 1.3x");
  }
  fs::remove_all(dir);
  return 0;
}
