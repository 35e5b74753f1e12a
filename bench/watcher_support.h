// watcher_support.h: the new-image watcher (qxwatch) as the benchmarks start
// it over an installation, and the kernel limit it needs. A benchmark never
// changes machine-wide settings: when fs.inotify.max_user_watches is lower
// than the directories to watch it says so and leaves the watched rows out
// (raise it by hand, as root: sysctl -w fs.inotify.max_user_watches=4194304).
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// fs.inotify.max_user_watches, or -1 when it cannot be read.
inline long inotifyWatchLimit() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  long limit = -1;
  if (!(in >> limit)) return -1;
  return limit;
}

// The directories below hostDir and hostDir itself (one watch each), by
// the index's count of the directories it records when it has one.
inline long directoryCount(const std::string& hostDir) {
  long n = 1;
  std::vector<std::string> stack = {hostDir};
  while (!stack.empty()) {
    std::string dir = stack.back();
    stack.pop_back();
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
        ++n;
        stack.push_back(dir + "/" + e->d_name);
      }
      closedir(d);
    }
  }
  return n;
}

// "" when a watcher can watch this many directories here, else why not.
inline std::string watchLimitProblem(long directories) {
  long limit = inotifyWatchLimit();
  if (limit < 0 || limit >= directories + 1000) return "";
  return "fs.inotify.max_user_watches is " + std::to_string(limit) + ", fewer than the " +
         std::to_string(directories) +
         " directories to watch (raise it by hand as root, e.g. sysctl -w fs.inotify.max_user_watches=4194304)";
}

// True while a watcher holds the location's watch file and has stamped it
// (its time is 0 while the watches are being set).
inline bool locationWatched(const std::string& hostDir) {
  int fd = open((hostDir + "/.qxportal-watch").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && fstat(fd, &st) == 0 && st.st_mtim.tv_sec > 0;
  if (!held) flock(fd, LOCK_UN);
  close(fd);
  return held;
}

// Starts qxwatch with this process's environment plus extraEnv (the
// installation's QUORIN_ROOT, QX_DRIVES...), standard output and errors to
// errorsPath; its process id, by which the caller stops it, or -1.
inline pid_t startWatcher(const std::vector<std::string>& extraEnv, const std::string& errorsPath = "/dev/null") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QX_BUILD_DIR "/qxwatch";
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, errorsPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits until every location is watched, at most timeoutSeconds; the
// seconds it took, or -1 (the watcher ended or the time ran out).
inline double waitUntilWatched(pid_t watcher, const std::vector<std::string>& hostDirs, int timeoutSeconds) {
  auto start = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (;;) {
    bool all = true;
    for (const std::string& dir : hostDirs) all = all && locationWatched(dir);
    if (all) return seconds();
    if (waitpid(watcher, nullptr, WNOHANG) == watcher || seconds() > timeoutSeconds) return -1;
    usleep(20000);
  }
}

inline void stopWatcher(pid_t watcher) {
  if (watcher <= 0) return;
  kill(watcher, SIGTERM);
  waitpid(watcher, nullptr, 0);
}

// user + system CPU seconds of a running process, from /proc/PID/stat.
inline double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A running process's peak resident memory (VmHWM) in KB, or -1.
inline long processPeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

// Empties the page cache (as root); false when it cannot.
inline bool dropPageCache() {
  sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return static_cast<bool>(drop);
}

}  // namespace bench
