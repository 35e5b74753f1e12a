// export_bench.cpp: "Export" of one large series as a whole CGI request,
// against `cp` of the same files in the same run.
//
// usage: export_bench [images=500] [rows=64] [rounds=7]
// Makes a gateway installation in a temporary directory, a series of the
// given number of images (qxgen, rows x rows pixels), its series index, then
// times per round: the request "qryexdata=Export" into an empty directory,
// and `cp` of the series' files into another empty directory. Prints the
// medians and their ratio (target: the export at most 1.5x cp).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs argv with the extra environment entries; standard output into *out
// when given, else discarded. Returns the exit status.
// CPU seconds (user + system) of the last program run.
double lastCpu = 0;

int run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
        std::string* out = nullptr) {
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const auto& e : extraEnv) envStrings.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string collected;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  lastCpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (out) *out = collected;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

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
           rowsText, "--cols", rowsText}) != 0) {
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
    auto t0 = std::chrono::steady_clock::now();
    run({QX_BINARY}, exportEnv, &page);
    auto t1 = std::chrono::steady_clock::now();
    double exportCpu = lastCpu;
    std::vector<std::string> cp = {"cp"};
    cp.insert(cp.end(), files.begin(), files.end());
    cp.push_back(cpDir.string());
    run(cp);
    auto t2 = std::chrono::steady_clock::now();
    double cpCpu = lastCpu;
    size_t copied = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(exportDir)) ++copied;
    if (copied != files.size() || page.find("can't copy") != std::string::npos) {
      fprintf(stderr, "export copied %zu of %zu files\n", copied, files.size());
      return 1;
    }
    if (round == 0) continue;
    exportMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    cpMs.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    exportCpuMs.push_back(exportCpu * 1000);
    cpCpuMs.push_back(cpCpu * 1000);
  }
  double e = median(exportMs), c = median(cpMs);
  printf("series: %d images, %d x %d pixels, %.1f MB\n", images, rows, rows, bytes / 1e6);
  printf("export request (median of %d): %.1f ms\n", rounds, e);
  printf("cp of the same files (median of %d): %.1f ms\n", rounds, c);
  printf("ratio export/cp: %.2f (target <= 1.50)\n", e / c);
  double ec = median(exportCpuMs), cc = median(cpCpuMs);
  printf("CPU time, user + system (medians): export %.1f ms, cp %.1f ms, ratio %.2f\n", ec, cc, ec / cc);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) printf("load average during the run: %.2f\n", load[0]);
  fs::remove_all(base);
  return 0;
}
