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
#include <string>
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

  char pattern[] = "/tmp/qxbench-export-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path base = pattern;
  fs::path drives = base / "drives";
  fs::path root = drives / "d" / "HalvornRoot";
  fs::create_directories(root / "FDB");
  writeFile(root / "conf" / "doc_templates_qx.conf",
            "[[HEADER_HTML]]\n<html>\n[[DUMP_HEADER]]\n<h1>Export</h1>\n[[FOOTER_HTML]]\n</html>\n");
  writeFile(root / "conf" / "DatabaseLocations.conf", "[1]\nDevice=Bench\nDirectory=d:\\series\n");
  std::string rowsText = std::to_string(rows);
  if (run({std::string(QX_BUILD_DIR) + "/qxgen", "--out", (drives / "d" / "series").string(), "--patients", "1",
           "--studies", "1", "--series", "1", "--images", std::to_string(images), "--seed", "7", "--rows",
           rowsText, "--cols", rowsText}).exitStatus != 0) {
    fprintf(stderr, "qxgen failed\n");
    return 1;
  }
  std::vector<std::string> env = {"QX_DRIVES=" + drives.string(), "REQUEST_METHOD=GET", "QUORIN_TRACE=0"};
  std::string page;
  run({QX_BINARY}, [&] { auto e = env; e.push_back("QUERY_STRING=kv1=idxgen"); return e; }(), &page);
  if (page.find("Write 1 records") == std::string::npos) {
    fprintf(stderr, "idxgen failed:\n%s\n", page.c_str());
    return 1;
  }

  std::vector<std::string> files;
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(drives / "d" / "series")) {
    if (e.is_regular_file() && e.path().extension() == ".dcm") {
      files.push_back(e.path().string());
      bytes += e.file_size();
    }
  }
  std::sort(files.begin(), files.end());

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
