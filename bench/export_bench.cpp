// export_bench.cpp: "Export" of one large series as a whole CGI request,
// against `cp` of the same files in the same run.
//
// usage: export_bench [images=500] [rows=64] [rounds=7]
// Makes a gateway installation in a temporary directory, a series of the
// given number of images (qxgen, rows x rows pixels), its series index, then
// times per round: the request "qryexdata=Export" into an empty directory,
// and `cp` of the series' files into another empty directory. Prints the
// medians and their ratio (target: the export at most 1.5x cp).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using bench::median;
using bench::run;
using bench::writeFile;

}  // namespace

int main(int argc, char** argv) {
  int images = argc > 1 ? atoi(argv[1]) : 500;
  int rows = argc > 2 ? atoi(argv[2]) : 64;
  int rounds = argc > 3 ? atoi(argv[3]) : 7;

  std::string rowsText = std::to_string(rows);
  bench::SeriesGateway gateway;
  if (!gateway.make("export", {"--images", std::to_string(images), "--seed", "7", "--rows", rowsText, "--cols",
                               rowsText}))
    return 1;
  // A series stored a moment ago is looked at again by every open of its
  // location (its directory may still be receiving); an export is of a
  // series stored earlier.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const fs::path& base = gateway.base;
  const fs::path& drives = gateway.drives;
  const std::vector<std::string>& env = gateway.env;
  const std::vector<std::string>& files = gateway.files;
  const uint64_t bytes = gateway.bytes;
  std::string page;

  std::vector<double> exportMs, cpMs, exportCpuMs, cpCpuMs;
  fs::path exportDir = drives / "d" / "export";
  fs::path cpDir = drives / "d" / "cp";
  auto exportEnv = env;
  exportEnv.push_back("QUERY_STRING=qryexdata=Export&cb0=on&export_path=d:%5Cexport");
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms the caches
    fs::remove_all(exportDir);
    fs::remove_all(cpDir);
    fs::create_directories(cpDir);
    bench::Measured exported = run({QX_BINARY}, exportEnv, &page);
    std::vector<std::string> cp = {"cp"};
    cp.insert(cp.end(), files.begin(), files.end());
    cp.push_back(cpDir.string());
    bench::Measured copiedByCp = run(cp);
    size_t copied = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(exportDir)) ++copied;
    if (copied != files.size() || page.find("can't copy") != std::string::npos) {
      fprintf(stderr, "export copied %zu of %zu files\n", copied, files.size());
      return 1;
    }
    if (round == 0) continue;
    exportMs.push_back(exported.wallMs);
    cpMs.push_back(copiedByCp.wallMs);
    exportCpuMs.push_back(exported.cpuMs);
    cpCpuMs.push_back(copiedByCp.cpuMs);
  }
  double e = median(exportMs), c = median(cpMs);
  printf("series: %d images, %d x %d pixels, %.1f MB\n", images, rows, rows, bytes / 1e6);
  printf("export request (median of %d): %.1f ms\n", rounds, e);
  printf("cp of the same files (median of %d): %.1f ms\n", rounds, c);
  printf("ratio export/cp: %.2f (target <= 1.50)\n", e / c);
  double ec = median(exportCpuMs), cc = median(cpCpuMs);
  printf("CPU time, user + system (medians): export %.1f ms, cp %.1f ms, ratio %.2f\n", ec, cc, ec / cc);
  bench::tableRow("Export of a " + std::to_string(images) + "-image series", bench::ms(e),
                  bench::ms(c) + " (cp of the same files)", e / c, "<= 1.5x");
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) printf("load average during the run: %.2f\n", load[0]);
  fs::remove_all(base);
  return 0;
}
