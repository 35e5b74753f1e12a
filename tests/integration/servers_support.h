// servers_support.h: DICOM servers for the server-control and test-center
// integration tests: loopback-only networking, free ports, uniquely named
// copies of storescp, and clean-up of exactly those processes.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

extern char** environ;

namespace qxservers {

// DCMTK's storescp listens on every interface and has no option to bind
// one address. Where the test may, it moves itself (and so every program it
// starts afterwards) into a network namespace of its own whose only
// interface is the loopback: the servers are then reachable on 127.0.0.1
// and from nowhere else. Done once per process; false when not permitted
// (the servers then listen as storescp does, on a short-lived free port).
inline bool isolateOnLoopback() {
  static const bool isolated = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq request{};
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
  }();
  return isolated;
}

inline int freePort() { return freeLoopbackPort(); }

inline bool accepts(int port) { return acceptsOnLoopback(port); }

inline bool waitUntil(const std::function<bool()>& condition, int milliseconds = 10000) {
  for (int waited = 0; waited < milliseconds; waited += 50) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// A program name made for one test run ("qxs" and digits, within the 15
// characters of a process's comm).
inline std::string uniqueProgramName() {
  std::random_device device;
  return "qxs" + std::to_string(getpid() % 100000) + std::to_string(device() % 100000);
}

// The processes of this user whose executable's base name is name.
inline std::vector<pid_t> processesNamed(const std::string& name) {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) continue;
    char target[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    std::string exe(target, static_cast<size_t>(n));
    if (exe.size() > 10 && exe.compare(exe.size() - 10, 10, " (deleted)") == 0) exe.resize(exe.size() - 10);
    if (exe.substr(exe.rfind('/') + 1) == name) pids.push_back(static_cast<pid_t>(atoi(e->d_name)));
  }
  closedir(proc);
  return pids;
}

// Ends every leftover process of the uniquely named program, by its id.
inline void killProcessesNamed(const std::string& name) {
  for (pid_t pid : processesNamed(name)) kill(pid, SIGKILL);
  waitUntil([&] { return processesNamed(name).empty(); }, 3000);
}

// One C-ECHO to 127.0.0.1:port; true when it is answered.
inline bool echoAnswers(const std::string& calledAet, int port) {
  return runProgram({"echoscu", "-aec", calledAet, "-to", "5", "127.0.0.1", std::to_string(port)}) == 0;
}

}  // namespace qxservers
