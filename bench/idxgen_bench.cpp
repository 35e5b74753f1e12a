// idxgen_bench.cpp: the series index generation ("idxgen") at two sizes,
// 50,000 and 200,000 series of one small image each, against the floor of
// opening each location's database and writing a file of the same size.
//
//   idxgen_bench --work DIR [--runs 3]
//
// DIR keeps four generated locations of 50,000 series (500 patients x 100
// series x 1 image, 8x8 pixels) with their own database indexes; they are
// made on the first run (a few minutes) and reused afterwards. The small
// installation lists the first location, the large one all four. Every
// measurement is a fresh process; the four kinds alternate run by run.
// Floor (--floor, a fresh process of this program): DicomDB of each
// location opened, then a file of records*768 bytes written in 1 MB pieces,
// synced and renamed into place, as idxgen does.
// Goals: 200,000 series at most 4.5x the time of 50,000; at most 1.5x the
// floor; peak memory at most 64 MB for 200,000 series.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "bench_support.h"
#include "toolkit/dicomdb.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLocations = 4;
constexpr long kSeriesPerLocation = 50000;

std::string locationDir(const std::string& work, int n) { return work + "/L" + std::to_string(n); }

// Four locations of 50,000 one-image series; a location is complete when
// its marker file exists (a broken generation is redone).
bool makeLocations(const std::string& work) {
  for (int n = 1; n <= kLocations; ++n) {
    std::string dir = locationDir(work, n);
    if (fs::exists(dir + "/.complete")) continue;
    fprintf(stderr, "generating %s (50,000 series)...\n", dir.c_str());
    fs::remove_all(dir);
    bench::Launch gen;
    gen.args = {std::string(QX_BUILD_DIR) + "/qxgen", "--out", dir, "--patients", "500", "--studies", "1",
                "--series", "100", "--images", "1", "--rows", "8", "--cols", "8", "--seed", std::to_string(n)};
    if (bench::measure(gen).exitStatus != 0) return false;
    bench::writeFile(dir + "/.complete", "");
  }
  return true;
}

std::string makeInstallation(const std::string& root, int locations) {
  fs::create_directories(root + "/conf");
  fs::create_directories(root + "/FDB");
  std::ofstream(root + "/conf/doc_templates_qx.conf") << "[[HEADER_HTML]]\n<html>\n[[FOOTER_HTML]]\n</html>\n";
  std::ofstream conf(root + "/conf/DatabaseLocations.conf");
  for (int i = 1; i <= locations; ++i)
    conf << "[" << i << "]\nDevice=DISK" << i << "\nDirectory=" << locationDir(fs::path(root).parent_path(), i)
         << "\n";
  return root;
}

std::vector<std::string> cgiEnv(const std::string& root) {
  const char* path = getenv("PATH");
  return {"REQUEST_METHOD=GET", "QUERY_STRING=kv1=idxgen", "QUORIN_ROOT=" + root, "FDB_ROOT=" + root + "/FDB",
          std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "QX_DRIVES=/nonexistent"};
}

int floorMode(const std::string& work, int locations, const std::string& out) {
  long records = 0;
  for (int n = 1; n <= locations; ++n) {
    DicomDB db(locationDir(work, n).c_str());
    if (*db.problem()) return 1;
    records += kSeriesPerLocation;
  }
  std::string temp = out + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 1;
  std::vector<char> piece(1365 * sizeof(index_record_t), 'x');
  for (long left = records * static_cast<long>(sizeof(index_record_t)); left > 0;) {
    ssize_t n = write(fd, piece.data(), std::min<size_t>(piece.size(), static_cast<size_t>(left)));
    if (n <= 0) return 1;
    left -= n;
  }
  if (fdatasync(fd) != 0 || close(fd) != 0) return 1;
  return rename(temp.c_str(), out.c_str()) == 0 ? 0 : 1;
}

// qxportal ends with status 1 after a page like every CGI request it
// answers; the floor with 0.
bench::Measured mustRun(const bench::Launch& launch, int expectedStatus) {
  bench::Measured m = bench::measure(launch);
  if (!m.started || m.exitStatus != expectedStatus) {
    fprintf(stderr, "%s failed\n", launch.args[0].c_str());
    exit(1);
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--floor" && i + 3 < argc) return floorMode(argv[i + 1], atoi(argv[i + 2]), argv[i + 3]);
    if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, atoi(argv[++i]));
    else {
      fprintf(stderr, "usage: see the head of bench/idxgen_bench.cpp\n");
      return 2;
    }
  }
  if (work.empty()) {
    fprintf(stderr, "--work DIR is required\n");
    return 2;
  }
  fs::create_directories(work);
  work = fs::canonical(work);
  if (!makeLocations(work)) {
    fprintf(stderr, "qxgen failed\n");
    return 1;
  }
  std::string self = fs::canonical("/proc/self/exe");
  const int sizes[2] = {1, kLocations};
  std::string roots[2];
  for (int k = 0; k < 2; ++k) roots[k] = makeInstallation(work + "/install" + std::to_string(sizes[k]), sizes[k]);

  std::vector<double> ours[2], floors[2];
  long peakKb[2] = {0, 0};
  std::string writeLine[2];
  for (int r = 0; r <= runs; ++r) {  // run 0 builds missing database indexes and warms the page cache
    for (int k = 0; k < 2; ++k) {
      bench::Launch idxgen;
      idxgen.args = {QX_BINARY};
      idxgen.env = cgiEnv(roots[k]);
      idxgen.inheritEnv = false;
      idxgen.keepOutput = true;
      bench::Measured m = mustRun(idxgen, 1);
      bench::Launch floorRun;
      floorRun.args = {self, "--floor", work, std::to_string(sizes[k]), roots[k] + "/FDB/floor.dat"};
      floorRun.env = idxgen.env;
      floorRun.inheritEnv = false;
      bench::Measured f = mustRun(floorRun, 0);
      size_t at = m.output.find("Write ");
      writeLine[k] = at == std::string::npos ? "(no Write line)" : m.output.substr(at, m.output.find('\n', at) - at);
      if (r == 0) continue;
      ours[k].push_back(m.wallMs);
      floors[k].push_back(f.wallMs);
      if (r == 1) peakKb[k] = bench::peakRssKb(idxgen);
    }
  }
  double small = bench::median(ours[0]), large = bench::median(ours[1]);
  double smallFloor = bench::median(floors[0]), largeFloor = bench::median(floors[1]);
  for (int k = 0; k < 2; ++k) {
    printf("idxgen %d location(s): %s\n", sizes[k], writeLine[k].c_str());
    printf("idxgen %d location(s): median %.0f ms, floor %.0f ms, peak memory %ld KB (%d runs)\n", sizes[k],
           bench::median(ours[k]), bench::median(floors[k]), peakKb[k], runs);
  }
  bench::tableRow("idxgen, 200,000 series vs 50,000", bench::ms(large), bench::ms(small) + " (50,000)",
                  large / small, "<= 4.5x");
  bench::tableRow("idxgen, 200,000 series", bench::ms(large), bench::ms(largeFloor) + " (open databases + write file)",
                  large / largeFloor, "<= 1.5x");
  bench::tableRow("idxgen, 200,000 series: peak memory", std::to_string(peakKb[1] / 1024) + " MB",
                  std::to_string(peakKb[0] / 1024) + " MB (50,000)",
                  static_cast<double>(peakKb[1]) / static_cast<double>(std::max(1L, peakKb[0])), "<= 64 MB");
  (void)smallFloor;
  for (const auto& root : roots) fs::remove_all(root);
  return 0;
}
