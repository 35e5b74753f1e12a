// location_watch_bench.cpp: what keeping a large location fresh costs, by
// the new-image watcher (inotify) and without it, against a stat of the
// same directories.
//
// usage: location_watch_bench [--series N] [--work DIR] [--idle-seconds S] [--location LOC]
// N (default 200000) series directories P*/S1/R* (1000 series a patient)
// are made empty under DIR (about 4 kB of disk each) and indexed once; or,
// with --location, an existing indexed location LOC is measured instead
// (e.g. scale_bench's 1,000,000-series one, 1,110,001 directories), the
// installation in DIR listing it as drive e:. Then:
//   stat:      one stat() of every directory the index records (the floor
//              of any look that compares directory times), in-process
//   check:     a fresh `qxdb` open with no watcher, its look unbounded
//              (QX_FRESHNESS_CHECK_MS=60000): the fallback's full cost
//   bounded:   the same with the default bound (1 s)
//   setup:     qxwatch start until the location is watched (a watch on
//              every directory, then the comparison with the index), its
//              peak memory
//   idle:      qxwatch's CPU time over S seconds with nothing arriving, as
//              a share of one core (target <= 1%)
//   open:      a fresh `qxdb` open while the watcher runs, nothing changed
//   seen:      a file added to one series directory until the watcher has
//              recorded it (target <= 10 s), then the open that takes it in
//   fanotify:  whether a filesystem mark can be had here (needs
//              CAP_SYS_ADMIN) and what it costs to set (independent of N)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "watcher_support.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a program with extra environment, waits; wall ms.
double runTimed(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  for (const auto& e : extraEnv) env.push_back(e);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double start = nowMs();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return nowMs() - start;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  setenv("QX_DICOM_MODULE", QX_BUILD_DIR "/libqxdicom.so", 0);
  long series = 200000;
  int idleSeconds = 60;
  std::string work = "/tmp/qx-location-watch-bench";
  std::string existing;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--series") == 0) series = atol(argv[i + 1]);
    else if (strcmp(argv[i], "--work") == 0) work = argv[i + 1];
    else if (strcmp(argv[i], "--idle-seconds") == 0) idleSeconds = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--location") == 0) existing = argv[i + 1];
  }
  const std::string drives = work + "/drives";
  std::string location = drives + "/d/Archive/Big";
  std::string locationText = "d:\\Archive\\Big";
  std::vector<std::string> installationEnv = {"QX_DRIVES=" + drives};
  if (!existing.empty()) {
    location = fs::canonical(existing).string();
    locationText = "e:\\" + fs::path(location).filename().string();
    installationEnv.push_back("QX_DRIVE_E=" + fs::path(location).parent_path().string());
    if (!fs::exists(location + "/.qxportal-index.sqlite")) {
      printf("%s has no index: build it first (qxdb %s)\n", location.c_str(), location.c_str());
      return 1;
    }
  }
  const std::string gatewayConf = drives + "/d/HalvornRoot/conf";
  fs::create_directories(gatewayConf);
  {
    std::ofstream conf(gatewayConf + "/DatabaseLocations.conf");
    conf << "[1]\nDevice=Big\nDirectory=" << locationText << "\n";
  }
  const std::string index = location + "/.qxportal-index.sqlite";
  if (!fs::exists(index)) {
    double made = nowMs();
    for (long s = 0; s < series; ++s) {
      std::string dir = location + "/P" + std::to_string(s / 1000) + "/S1/R" + std::to_string(s % 1000);
      fs::create_directories(dir);
    }
    printf("made %ld series directories in %.1f s\n", series, (nowMs() - made) / 1000);
    double built = runTimed({std::string(QX_BUILD_DIR) + "/qxdb", location}, {});
    printf("first index build: %.1f s\n", built / 1000);
    runTimed({std::string(QX_BUILD_DIR) + "/qxdb", location}, {});  // settles the top directory
  }
  std::vector<std::string> dirs;
  for (const auto& entry : fs::recursive_directory_iterator(location))
    if (entry.is_directory()) dirs.push_back(entry.path().string());
  dirs.push_back(location);
  printf("directories: %zu\n", dirs.size());

  // The floor: one stat per directory.
  std::vector<double> statMs;
  for (int r = 0; r < 3; ++r) {
    double start = nowMs();
    struct stat st;
    for (const auto& d : dirs) stat(d.c_str(), &st);
    statMs.push_back(nowMs() - start);
  }
  std::sort(statMs.begin(), statMs.end());
  const std::string qxdb = std::string(QX_BUILD_DIR) + "/qxdb";
  std::vector<double> checkMs, boundedMs;
  for (int r = 0; r < 3; ++r) {
    checkMs.push_back(runTimed({qxdb, location}, {"QX_FRESHNESS_CHECK_MS=60000"}));
    boundedMs.push_back(runTimed({qxdb, location}, {}));
  }
  std::sort(checkMs.begin(), checkMs.end());
  std::sort(boundedMs.begin(), boundedMs.end());
  printf("stat floor: %.0f ms; unwatched full check (fresh qxdb): %.0f ms = %.2fx; bounded to 1 s: %.0f ms\n",
         statMs[1], checkMs[1], checkMs[1] / statMs[1], boundedMs[1]);

  bench::tableRow("plain open without watcher, look unbounded, " + std::to_string(dirs.size()) + " directories",
                  bench::ms(checkMs[1]), bench::ms(statMs[1]) + " (stat of every directory)", checkMs[1] / statMs[1],
                  "-");

  // The watcher, when this machine lets it watch every directory.
  if (std::string problem = bench::watchLimitProblem(static_cast<long>(dirs.size())); !problem.empty()) {
    printf("watcher rows left out: %s\n", problem.c_str());
    return 0;
  }
  pid_t watcher = bench::startWatcher(installationEnv);
  if (watcher <= 0) {
    printf("qxwatch could not start\n");
    return 1;
  }
  const std::string watchFile = location + "/.qxportal-watch";
  double setupSeconds = bench::waitUntilWatched(watcher, {location}, 1800);
  if (setupSeconds < 0) {
    printf("the watcher did not come to watch %s\n", location.c_str());
    bench::stopWatcher(watcher);
    return 1;
  }
  printf("watcher setup: %.1f s until watched, peak memory so far %ld kB\n", setupSeconds, bench::processPeakKb(watcher));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpuBefore = bench::processCpuSeconds(watcher);
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  double cpuAfter = bench::processCpuSeconds(watcher);
  printf("watcher idle: %.3f s CPU over %d s = %.3f%% of one core (target <= 1%%)\n", cpuAfter - cpuBefore,
         idleSeconds, 100.0 * (cpuAfter - cpuBefore) / idleSeconds);
  char cpuText[64];
  snprintf(cpuText, sizeof cpuText, "%.2f s CPU (%.2f%%)", cpuAfter - cpuBefore,
           100.0 * (cpuAfter - cpuBefore) / idleSeconds);
  bench::tableRow("watcher idle, " + std::to_string(idleSeconds) + " s, " + std::to_string(dirs.size()) + " directories",
                  cpuText, "one core", (cpuAfter - cpuBefore) / idleSeconds, "<= 0.01x");
  // The first open takes in what the set-up's comparison recorded (every
  // directory whose time differs from the index's, with those below it);
  // the later ones what the watcher saw since: nothing.
  std::vector<double> openMs;
  for (int r = 0; r < 4; ++r) openMs.push_back(runTimed({qxdb, location}, {}));
  printf("first open while watched (takes in what the set-up recorded): %.1f ms\n", openMs[0]);
  openMs.erase(openMs.begin());
  std::sort(openMs.begin(), openMs.end());
  printf("watched open (fresh qxdb, nothing changed): %.1f ms = %.3fx the stat floor\n", openMs[1],
         openMs[1] / statMs[1]);
  bench::tableRow("plain open while watched, nothing new", bench::ms(openMs[1]),
                  bench::ms(statMs[1]) + " (stat of every directory)", openMs[1] / statMs[1], "-");
  // A new file in one series directory until the watcher recorded it.
  std::string added = existing.empty() ? location + "/P" + std::to_string((series / 2) / 1000) + "/S1/R7/new.bin"
                                       : dirs[dirs.size() / 2] + "/new.bin";
  double put = nowMs();
  { std::ofstream(added) << "x"; }
  struct stat before;
  stat(watchFile.c_str(), &before);
  double seen = -1;
  while (nowMs() - put < 20000) {
    int rc = system(("sqlite3 '" + index + "' 'SELECT count(*) FROM dirty' 2>/dev/null | grep -qv '^0$'").c_str());
    if (rc == 0) {
      seen = nowMs() - put;
      break;
    }
    usleep(20000);
  }
  printf("new file recorded by the watcher after %.0f ms (target <= 10000)\n", seen);
  printf("open that takes it in: %.1f ms\n", runTimed({qxdb, location}, {}));
  long watcherKb = bench::processPeakKb(watcher);
  printf("watcher peak memory: %ld kB\n", watcherKb);
  bench::tableRow("new file until recorded by the watcher", bench::ms(seen), "-", 0, "<= 10 s");
  bench::tableRow("watcher set-up, peak memory " + std::to_string(watcherKb / 1024) + " MB",
                  bench::ms(setupSeconds * 1000), "-", 0, "once per start");
  fs::remove(added);
  bench::stopWatcher(watcher);

  // fanotify: a mark on the whole file system reports the directory of
  // every change at a constant set-up cost, but only with CAP_SYS_ADMIN.
  double markStart = nowMs();
  int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME, O_RDONLY);
  if (fan < 0) {
    printf("fanotify: not available here (%s)\n", strerror(errno));
  } else {
    int rc = fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM,
                           FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_CLOSE_WRITE | FAN_ONDIR,
                           AT_FDCWD, location.c_str());
    printf("fanotify: filesystem mark %s in %.2f ms (independent of the number of directories; needs "
           "CAP_SYS_ADMIN, which the web server's user has not)\n",
           rc == 0 ? "set" : strerror(errno), nowMs() - markStart);
    ::close(fan);
  }
  printf("disk for the bench data: %s (remove it when done)\n", work.c_str());
  return 0;
}
