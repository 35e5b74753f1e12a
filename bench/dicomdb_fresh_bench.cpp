// dicomdb_fresh_bench.cpp: what a plain open of an existing index costs to
// notice new files, against floors measured in the same run.
//
// usage: dicomdb_fresh_bench [--images N] [--work DIR] [--runs R]
// N (default 20000, a multiple of 400) images are generated with qxgen in
// 20 patients x 2 studies x 10 series (461 directories); the index is built
// and left to settle. Then, alternating side by side (median of R each, R <= 40):
//   check:   a fresh `qxdb DIR` process on the unchanged location
//   find:    `find DIR -type d` (lists every directory of the location)
// and then, alternating:
//   refresh: 10 new files copied into 10 series directories, then a fresh
//            `qxdb DIR` process (parses exactly those 10)
//   headers: one `dcmdump` process reading the same 10 files (DCMTK loaded
//            once, as the refresh loads it once), and for reference 10
//            separate `dcmdump` runs
// Targets: check/find <= 2; refresh <= find + headers (the one process).
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

struct Timed {
  double wallMs = -1;
  double cpuMs = -1;  // user + system: on a busy machine wall time also counts waiting
  std::string output;
};

Timed timedRun(const std::vector<std::string>& args) {
  bench::Launch launch;
  launch.args = args;
  launch.quietErrors = true;
  launch.keepOutput = true;
  bench::Measured run = bench::measure(launch);
  Timed t;
  t.output = run.output;
  if (run.exitStatus == 0) {
    t.wallMs = run.wallMs;
    t.cpuMs = run.cpuMs;
  }
  return t;
}

// Sets every directory's time a day back, as on a location whose
// directories were filled earlier.
void ageDirectories(const std::string& dir) {
  time_t dayAgo = time(nullptr) - 86400;
  struct timespec old[2] = {{dayAgo, 0}, {dayAgo, 0}};
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_directory()) utimensat(AT_FDCWD, entry.path().c_str(), old, 0);
  utimensat(AT_FDCWD, dir.c_str(), old, 0);
}

}  // namespace

int main(int argc, char** argv) {
  long images = 20000;
  int runs = 15;
  std::string work;
  for (int a = 1; a + 1 < argc; a += 2) {
    if (strcmp(argv[a], "--images") == 0) images = atol(argv[a + 1]);
    else if (strcmp(argv[a], "--work") == 0) work = argv[a + 1];
    else if (strcmp(argv[a], "--runs") == 0) runs = std::max(1, atoi(argv[a + 1]));
  }
  if (images < 400 || images % 400 != 0) {
    fprintf(stderr, "--images must be a multiple of 400\n");
    return 2;
  }
  if (runs > 40) runs = 40;  // 10 distinct series directories per run
  bool ownWork = work.empty();
  if (ownWork) {
    char pattern[] = "/tmp/qx-dicomdb-fresh-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    work = pattern;
  }
  const std::string qxgen = QX_BUILD_DIR "/qxgen";
  const std::string qxdb = QX_BUILD_DIR "/qxdb";
  const std::string dir = work + "/location";
  const std::string extra = work + "/arriving";
  setenv("QX_DICOM_MODULE", QX_BUILD_DIR "/libqxdicom.so", 1);
  fs::remove_all(dir);
  fs::remove_all(extra);

  printf("generating %ld images in %s ...\n", images, dir.c_str());
  fflush(stdout);
  std::string perSeries = std::to_string(images / 400);
  if (timedRun({qxgen, "--out", dir, "--patients", "20", "--studies", "2", "--series", "10", "--images", perSeries,
                "--seed", "1"}).wallMs < 0 ||
      timedRun({qxgen, "--out", extra, "--patients", "1", "--studies", "1", "--series", "1", "--images",
                std::to_string(10 * runs), "--seed", "2", "--names", "ARRIVING^PATIENT"}).wallMs < 0) {
    fprintf(stderr, "qxgen failed\n");
    return 1;
  }
  size_t directories = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) directories += entry.is_directory();
  ageDirectories(dir);
  Timed built = timedRun({qxdb, dir});
  printf("index built: %s", built.output.c_str());
  // The top directory changed when the index was renamed into place: it
  // settles at an open a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  timedRun({qxdb, dir});
  // Warm the page cache for every contender.
  timedRun({"find", dir, "-type", "d"});
  timedRun({"dcmdump", extra + "/P1/S1/R1/I1.dcm"});

  std::vector<double> check, find, refresh, headers, checkCpu, findCpu, refreshCpu, headersCpu, tenDumps;
  int parsedRight = 0;
  std::string lastCheck;
  for (int r = 0; r < runs; ++r) {
    Timed l = timedRun({"find", dir, "-type", "d"});
    find.push_back(l.wallMs);
    findCpu.push_back(l.cpuMs);
    Timed c = timedRun({qxdb, dir});
    check.push_back(c.wallMs);
    checkCpu.push_back(c.cpuMs);
    lastCheck = c.output;
  }
  // Refreshes come after every check: a directory just written stays to be
  // listed again for two seconds, which would burden the checks.
  for (int r = 0; r < runs; ++r) {
    // 10 new files into 10 series directories not touched before.
    std::vector<std::string> added;
    for (int i = 0; i < 10; ++i) {
      int n = r * 10 + i;
      int patient = n / 20 + 1, study = (n / 10) % 2 + 1, series = n % 10 + 1;
      std::string target = dir + "/P" + std::to_string(patient) + "/S" + std::to_string(study) + "/R" +
                           std::to_string(series) + "/new" + std::to_string(n) + ".dcm";
      std::string source = extra + "/P1/S1/R1/I" + std::to_string(n + 1) + ".dcm";
      fs::copy_file(source, target);
      added.push_back(target);
    }
    std::vector<std::string> dump = {"dcmdump", "-q"};
    dump.insert(dump.end(), added.begin(), added.end());
    double separate = 0;
    for (const std::string& file : added) separate += timedRun({"dcmdump", "-q", file}).wallMs;
    tenDumps.push_back(separate);
    Timed h = timedRun(dump);
    headers.push_back(h.wallMs);
    headersCpu.push_back(h.cpuMs);
    Timed f = timedRun({qxdb, dir});
    refresh.push_back(f.wallMs);
    refreshCpu.push_back(f.cpuMs);
    if (f.output.find(" parsed=10 ") != std::string::npos) ++parsedRight;
  }
  using bench::median;
  double mc = median(check), mf = median(find), mr = median(refresh), mh = median(headers);
  double cc = median(checkCpu), cf = median(findCpu), cr = median(refreshCpu), ch = median(headersCpu);
  printf("\nlocation: %ld images in %zu directories; medians of %d runs of a fresh process, wall and CPU (user+sys)\n",
         images, directories, runs);
  printf("last unchanged check: %s", lastCheck.c_str());
  printf("find DIR -type d:                       %8.2f ms wall %8.2f ms CPU\n", mf, cf);
  printf("check of the unchanged location (qxdb): %8.2f ms wall %8.2f ms CPU   check/find = %.2f wall, %.2f CPU"
         "  (target <= 2)\n", mc, cc, mf > 0 ? mc / mf : 0, cf > 0 ? cc / cf : 0);
  printf("dcmdump of the 10 new files:            %8.2f ms wall %8.2f ms CPU\n", mh, ch);
  printf("10 separate dcmdump runs (sum):         %8.2f ms wall   refresh/(find + 10 runs) = %.2f\n",
         median(tenDumps), median(tenDumps) + mf > 0 ? mr / (median(tenDumps) + mf) : 0);
  printf("refresh after 10 new files (qxdb):      %8.2f ms wall %8.2f ms CPU   refresh/(find + dcmdump) = %.2f wall,"
         " %.2f CPU  (target <= 1)\n", mr, cr, mf + mh > 0 ? mr / (mf + mh) : 0, cf + ch > 0 ? cr / (cf + ch) : 0);
  printf("refreshes that parsed exactly the 10 new files: %d of %d\n", parsedRight, runs);
  bench::tableRow("plain open of an unchanged " + std::to_string(images) + "-image location", bench::ms(mc),
                  bench::ms(mf) + " (find DIR -type d)", mf > 0 ? mc / mf : 0, "<= 2x");
  bench::tableRow("plain open after 10 new files", bench::ms(mr), bench::ms(mf + mh) + " (find + one dcmdump of them)",
                  mf + mh > 0 ? mr / (mf + mh) : 0, "<= 1x");
  if (ownWork) fs::remove_all(work);
  return 0;
}
