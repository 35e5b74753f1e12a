// dicomdb_bench.cpp: index creation of a generated directory against
// dcmmkdir building a DICOMDIR of the same files, and the open of an
// existing index.
//
// usage: dicomdb_bench [--images N] [--work DIR] [--runs R]
// N (default 20000, a multiple of 1000) images are generated with qxgen in a
// medium layout (so that dcmmkdir accepts the file names); then, with the
// files in the page cache:
//   create: a fresh `qxdb DIR` process building the index (median of R)
//   dcmmkdir: `dcmmkdir +r +id DIR +D DIR/DICOMDIR` (median of R)
//   open: a fresh `qxdb DIR` process on the existing index (median of 5R),
//         and DicomDB(DIR) + GetEntries inside this process (median of 50)
// Targets: create faster than dcmmkdir; open under 5% of create.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "toolkit/dicomdb.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time (user + system) of the last program timedRun ran, in ms: on a
// busy machine the wall time also counts waiting for a core.
double lastCpuMs = 0;

// Runs a program without a shell, output discarded; returns milliseconds of
// wall time, or -1 when it failed.
double timedRun(const std::vector<std::string>& args) {
  bench::Launch launch;
  launch.args = args;
  launch.quietErrors = true;
  bench::Measured run = bench::measure(launch);
  lastCpuMs = run.cpuMs;
  return run.exitStatus == 0 ? run.wallMs : -1;
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  long images = 20000;
  int runs = 3;
  std::string work;
  for (int a = 1; a + 1 < argc; a += 2) {
    if (strcmp(argv[a], "--images") == 0) images = atol(argv[a + 1]);
    else if (strcmp(argv[a], "--work") == 0) work = argv[a + 1];
    else if (strcmp(argv[a], "--runs") == 0) runs = std::max(1, atoi(argv[a + 1]));
  }
  if (images < 1000 || images % 1000 != 0) {
    fprintf(stderr, "--images must be a multiple of 1000\n");
    return 2;
  }
  bool ownWork = work.empty();
  if (ownWork) {
    char pattern[] = "/tmp/qx-dicomdb-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    work = pattern;
  }
  const std::string qxgen = QX_BUILD_DIR "/qxgen";
  const std::string qxdb = QX_BUILD_DIR "/qxdb";
  const std::string dir = work + "/data";
  const std::string index = dir + "/.qxportal-index.sqlite";
  const std::string dicomdir = dir + "/DICOMDIR";
  setenv("QX_DICOM_MODULE", QX_BUILD_DIR "/libqxdicom.so", 1);

  // 20 patients x 2 studies x 10 series x (images / 400) images.
  std::string perSeries = std::to_string(images / 400);
  printf("generating %ld images in %s ...\n", images, dir.c_str());
  fflush(stdout);
  double gen = timedRun({qxgen, "--out", dir, "--patients", "20", "--studies", "2", "--series", "10", "--images",
                         perSeries, "--seed", "1", "--medium-names"});
  if (gen < 0) {
    fprintf(stderr, "qxgen failed\n");
    return 1;
  }
  printf("generated in %.0f ms\n", gen);

  // Warm the page cache for both contenders.
  timedRun({"dcmmkdir", "+r", "+id", dir, "+D", dicomdir});
  fs::remove(dicomdir);

  std::vector<double> create, mkdir, openFresh, openHere, createCpu, mkdirCpu, openCpu;
  for (int r = 0; r < runs; ++r) {
    fs::remove(index);
    create.push_back(timedRun({qxdb, dir}));
    createCpu.push_back(lastCpuMs);
    fs::remove(dicomdir);
    mkdir.push_back(timedRun({"dcmmkdir", "+r", "+id", dir, "+D", dicomdir}));
    mkdirCpu.push_back(lastCpuMs);
  }
  for (int r = 0; r < 5 * runs; ++r) {
    openFresh.push_back(timedRun({qxdb, dir}));
    openCpu.push_back(lastCpuMs);
  }
  int entries = 0;
  for (int r = 0; r < 50; ++r) {
    auto start = Clock::now();
    DicomDB db(dir.c_str());
    entries = db.GetEntries();
    openHere.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  double baseline = median([&] {
    std::vector<double> v;
    for (int r = 0; r < 5 * runs; ++r) v.push_back(timedRun({"/bin/true"}));
    return v;
  }());

  double c = median(create), m = median(mkdir), of = median(openFresh), oh = median(openHere);
  double cc = median(createCpu), mc = median(mkdirCpu), oc = median(openCpu);
  printf("\nimages: %d (index entries); medians, wall and CPU (user+sys)\n", entries);
  printf("create index (fresh qxdb process):   %9.1f ms wall %9.1f ms CPU\n", c, cc);
  printf("dcmmkdir DICOMDIR of the same files: %9.1f ms wall %9.1f ms CPU   create/dcmmkdir = %.2f wall, %.2f CPU"
         "  (target < 1)\n", m, mc, m > 0 ? c / m : 0, mc > 0 ? cc / mc : 0);
  printf("open index (fresh qxdb process):     %9.1f ms wall %9.1f ms CPU   (/bin/true: %.1f ms)"
         "  open/create = %.2f%% wall\n", of, oc, baseline, c > 0 ? 100.0 * of / c : 0);
  printf("open index (DicomDB in process):     %9.3f ms   open/create = %.3f%%  (target < 5%%)\n", oh,
         c > 0 ? 100.0 * oh / c : 0);
  bench::tableRow("database index of " + std::to_string(entries) + " images", bench::ms(c),
                  bench::ms(m) + " (dcmmkdir, same files)", m > 0 ? c / m : 0, "< 1x");
  bench::tableRow("opening that index", bench::ms(of), bench::ms(c) + " (its creation)", c > 0 ? of / c : 0,
                  "< 0.05x");
  if (ownWork) fs::remove_all(work);
  return 0;
}
