// bench_support.h: starting one program and measuring it, shared by the
// benchmarks. Each measurement is one fresh process, as a web server pays
// for a CGI request: wall time from just before the start to the reaping,
// and the child's CPU time and peak memory from wait4.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct Launch {
  std::vector<std::string> args;  // args[0] is looked up in PATH unless it holds a '/'
  std::vector<std::string> env;   // added to this process's environment...
  bool inheritEnv = true;         // ...or, when false, the whole environment
  const std::string* input = nullptr;  // written to standard input (a pipe); else /dev/null
  std::string outputPath;              // standard output into this file; else read into output
  bool keepOutput = false;             // read standard output into Measured::output, else /dev/null
  bool quietErrors = false;            // standard error to /dev/null
};

struct Measured {
  bool started = false;
  int exitStatus = -1;  // -1 when it did not exit normally
  double wallMs = 0;
  double cpuMs = 0;  // user + system
  long maxRssKb = 0;
  std::string output;
};

inline Measured measure(const Launch& launch) {
  Measured result;
  std::vector<std::string> envStrings;
  if (launch.inheritEnv)
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> envp, argv;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (launch.args.empty()) return result;

  // The input is written before the output is read: a program given input
  // writes its output to a file (or to /dev/null).
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (launch.input && pipe(in) != 0) return result;
  bool readOutput = launch.keepOutput && launch.outputPath.empty();
  if (readOutput && pipe(out) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (launch.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!launch.outputPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, launch.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else if (readOutput) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (launch.quietErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (launch.input) {
    close(in[0]);
    for (size_t done = 0; rc == 0 && done < launch.input->size();) {
      ssize_t n = write(in[1], launch.input->data() + done, launch.input->size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(in[1]);
  }
  if (readOutput) {
    close(out[1]);
    char buf[65536];
    ssize_t n;
    while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
  }
  if (rc != 0) return result;
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  result.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  result.started = true;
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  result.maxRssKb = usage.ru_maxrss;
  return result;
}

// The peak resident memory (KB) of one run of launch, as the program's own:
// wait4 above reports at least this benchmark's own peak for any child, so
// the run goes through the small static peak_rss program. -1 on failure.
inline long peakRssKb(Launch launch) {
  launch.args.insert(launch.args.begin(), QX_PEAK_RSS);
  launch.keepOutput = true;
  launch.outputPath.clear();
  Measured m = measure(launch);
  long kb = -1;
  if (m.exitStatus != 0 || sscanf(m.output.c_str(), "%ld", &kb) != 1) return -1;
  return kb;
}

// Runs args with the extra environment entries; standard output into *out
// when given, else discarded.
inline Measured run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
                    std::string* out = nullptr, bool quietErrors = false) {
  Launch launch;
  launch.args = args;
  launch.env = extraEnv;
  launch.keepOutput = out != nullptr;
  launch.quietErrors = quietErrors;
  Measured result = measure(launch);
  if (out) *out = result.output;
  return result;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One row of the summary table that scripts/bench.sh prints at the end of
// `make bench`: the work measured, our figure, the floor's figure, their
// ratio and the goal. Lines start with "TABLE|" so the script can pick them
// out of everything else a benchmark prints.
inline void tableRow(const std::string& work, const std::string& ours, const std::string& floorText, double ratio,
                     const std::string& goal) {
  printf("TABLE|%s|%s|%s|%.2fx|%s\n", work.c_str(), ours.c_str(), floorText.c_str(), ratio, goal.c_str());
  fflush(stdout);
}

inline std::string ms(double millis) {
  char text[32];
  snprintf(text, sizeof text, millis < 10 ? "%.2f ms" : "%.0f ms", millis);
  return text;
}

// Peak memory in kB as "12.3 MB".
inline std::string mb(long kb) {
  char text[32];
  snprintf(text, sizeof text, "%.1f MB", static_cast<double>(kb) / 1024.0);
  return text;
}

// A count with thousands separated: "1,000,000".
inline std::string count(long n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Writes a file with its parent directories.
inline void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A port on 127.0.0.1 that was free a moment ago, or -1.
inline int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool acceptsOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// storescp as aet on 127.0.0.1:port (the build's loopback preload keeps it
// off the other interfaces), writing what it receives into outputDirectory,
// its output discarded, with extraEnv added to this process's environment.
// Returns its process id, by which the caller stops it, or -1.
inline pid_t startStoreScp(const std::string& aet, int port, const std::filesystem::path& outputDirectory,
                           const std::vector<std::string>& extraEnv = {}) {
  std::filesystem::create_directories(outputDirectory);
  std::vector<std::string> args = {"storescp", "--aetitle", aet, "--output-directory", outputDirectory.string(),
                                   std::to_string(port)};
  std::vector<std::string> envStrings = {std::string("LD_PRELOAD=") + QX_LOOPBACK_PRELOAD};
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "storescp", &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A gateway installation in a fresh directory below /tmp with one location
// "d:\\series" holding one generated series, indexed by "idxgen": what the
// series-action benchmarks share.
struct SeriesGateway {
  std::filesystem::path base, drives, root;
  std::vector<std::string> env;    // the CGI environment of a GET request
  std::vector<std::string> files;  // the series' files (host paths), sorted
  uint64_t bytes = 0;

  // name names the directory; qxgenArgs are added to qxgen's. False, with
  // why on standard error, when something could not be made.
  bool make(const char* name, const std::vector<std::string>& qxgenArgs) {
    std::string pattern = std::string("/tmp/qxbench-") + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return false;
    base = pattern;
    drives = base / "drives";
    root = drives / "d" / "HalvornRoot";
    std::filesystem::create_directories(root / "FDB");
    writeFile(root / "conf" / "doc_templates_qx.conf",
              "[[HEADER_HTML]]\n<html>\n[[DUMP_HEADER]]\n<h1>Bench</h1>\n[[FOOTER_HTML]]\n</html>\n");
    writeFile(root / "conf" / "DatabaseLocations.conf", "[1]\nDevice=Bench\nDirectory=d:\\series\n");
    std::vector<std::string> qxgen = {std::string(QX_BUILD_DIR) + "/qxgen", "--out", (drives / "d" / "series").string(),
                                      "--patients", "1", "--studies", "1", "--series", "1"};
    qxgen.insert(qxgen.end(), qxgenArgs.begin(), qxgenArgs.end());
    if (run(qxgen).exitStatus != 0) {
      fprintf(stderr, "qxgen failed\n");
      return false;
    }
    env = {"QX_DRIVES=" + drives.string(), "REQUEST_METHOD=GET", "QUORIN_TRACE=0"};
    std::string page;
    auto indexEnv = env;
    indexEnv.push_back("QUERY_STRING=kv1=idxgen");
    run({QX_BINARY}, indexEnv, &page);
    if (page.find("Write 1 records") == std::string::npos) {
      fprintf(stderr, "idxgen failed:\n%s\n", page.c_str());
      return false;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(drives / "d" / "series")) {
      if (!e.is_regular_file() || e.path().extension() != ".dcm") continue;
      files.push_back(e.path().string());
      bytes += e.file_size();
    }
    std::sort(files.begin(), files.end());
    return true;
  }
};

}  // namespace bench
