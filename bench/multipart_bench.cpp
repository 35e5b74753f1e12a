// multipart_bench.cpp: upload throughput of the multipart decoder.
//
// Builds a multipart/form-data body with one file part of 100 MB (random
// bytes, so carriage returns and partial boundaries occur as in real binary
// files), feeds it through a pipe to the real qxportal binary N times, and
// does the same with `cat` writing into a file in the same directory, which
// is the floor for "read a pipe, write a file". Prints MB/s for both.
//
// Usage: multipart_bench [runs=5] [megabytes=100]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

// Runs program with the body on standard input (a pipe) and standard output
// on outPath; returns the wall time in seconds from start to exit, or -1 when
// it did not end with expectedStatus.
double runWithPipe(const char* program, const std::vector<std::string>& envExtra, const std::string& body,
                   const char* outPath, int expectedStatus, double* cpuSeconds) {
  bench::Launch launch;
  launch.args = {program};
  launch.env = envExtra;
  launch.input = &body;
  launch.outputPath = outPath;
  bench::Measured run = bench::measure(launch);
  *cpuSeconds = run.cpuMs / 1e3;
  return run.started && run.exitStatus == expectedStatus ? run.wallMs / 1e3 : -1;
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  // A program that stops reading early must show as a failed run, not end
  // the benchmark without a word.
  signal(SIGPIPE, SIG_IGN);
  int runs = argc > 1 ? atoi(argv[1]) : 5;
  size_t megabytes = argc > 2 ? static_cast<size_t>(atol(argv[2])) : 100;
  if (runs < 1) runs = 1;
  const size_t fileSize = megabytes << 20;

  const char* tmp = getenv("TMPDIR");
  std::string dirPattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxbench-XXXXXX";
  std::vector<char> dirBuf(dirPattern.begin(), dirPattern.end());
  dirBuf.push_back('\0');
  if (!mkdtemp(dirBuf.data())) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = dirBuf.data();

  const std::string boundary = "----qxbench7MA4YWxkTrZu0gW";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"kv1\"\r\n\r\nmain\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"series.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  size_t contentStart = body.size();
  body.resize(contentStart + fileSize);
  std::mt19937_64 rng(42);
  for (size_t i = contentStart; i + 8 <= body.size(); i += 8) {
    uint64_t r = rng();
    memcpy(&body[i], &r, 8);
  }
  body += "\r\n--" + boundary + "--\r\n";

  // The body limit is raised above the body: the upload itself is measured.
  std::vector<std::string> env = {"REQUEST_METHOD=POST", "CONTENT_TYPE=multipart/form-data; boundary=" + boundary,
                                  "CONTENT_LENGTH=" + std::to_string(body.size()), "TMPDIR=" + dir,
                                  "QUORIN_ROOT=" + dir, "QUORIN_TRACE=0",
                                  "QX_MAX_BODY=" + std::to_string(body.size() + 1)};
  std::string pageOut = dir + "/page.html";
  std::string catOut = dir + "/cat.out";
  std::vector<double> qx, cat, qxCpu, catCpu;
  for (int i = 0; i < runs; ++i) {
    // qxportal ends with 1 after a page; 255 would mean a failed decode.
    double tc = 0, cc = 0;
    double t = runWithPipe(QX_BINARY, env, body, pageOut.c_str(), 1, &tc);
    double c = runWithPipe("cat", {}, body, catOut.c_str(), 0, &cc);
    if (t < 0 || c < 0) {
      fprintf(stderr, "run %d failed\n", i);
      return 1;
    }
    qx.push_back(t);
    cat.push_back(c);
    qxCpu.push_back(tc);
    catCpu.push_back(cc);
    unlink(catOut.c_str());
  }
  unlink(pageOut.c_str());
  rmdir(dir.c_str());

  double mb = static_cast<double>(body.size()) / (1 << 20);
  double qxRate = mb / median(qx), catRate = mb / median(cat);
  printf("body %.1f MB (one file part of %zu MB), %d runs, median wall time per request\n", mb, megabytes, runs);
  // CPU time of the child (user + system) shows the cost apart from the
  // scheduling of a busy machine.
  printf("qxportal  %8.1f MB/s  (%.3f s wall, %.3f s cpu)\n", qxRate, median(qx), median(qxCpu));
  printf("cat       %8.1f MB/s  (%.3f s wall, %.3f s cpu)\n", catRate, median(cat), median(catCpu));
  printf("ratio     %8.2f  (target >= 0.50)\n", qxRate / catRate);
  char ours[32], floorText[48];
  snprintf(ours, sizeof ours, "%.0f MB/s", qxRate);
  snprintf(floorText, sizeof floorText, "%.0f MB/s (cat pipe to file)", catRate);
  bench::tableRow("upload of " + std::to_string(megabytes) + " MB, speed", ours, floorText, qxRate / catRate,
                  ">= 0.5x");
  return 0;
}
