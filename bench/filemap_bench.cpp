// filemap_bench.cpp: how a fresh process best makes a large series index
// readable for one sequential scan: mmap (page faults on first touch),
// mmap with MAP_POPULATE, read() in 1 MB pieces into malloc'd memory
// (read-4k) or into 2 MB-aligned memory advised for huge pages (read-huge),
// and FileMapping as built (filemapping).
//
//   filemap_bench [--file PATH] [--mb 768] [--runs 7] [--pause SECONDS]
//
// --pause waits between runs, as between two requests of an operator: on a
// virtual machine that hands free memory back to its host (free page
// reporting), memory freed by one run is gone again a few seconds later and
// the next copy pays for fresh memory; back-to-back runs hide that.
//
// Writes PATH (default $TMPDIR/qx_filemap_bench.dat) when it is missing or of
// another size, reads it once so it is in the page cache (the index query
// finds it there too), then starts this program anew for every run of every
// method: each measurement pays what a CGI request pays. A run reports the
// time to make the file readable, the time of the scan, and the process's
// wall time seen from the parent. Medians are printed per method.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "toolkit/filemap.h"


namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

constexpr size_t kRecord = 768;

// Touches every record the way the index query does: a few fields per
// record (patient name, study and series keys), so every page is read.
uint64_t scan(const unsigned char* data, uint64_t size) {
  uint64_t sum = 0;
  for (uint64_t at = 0; at + kRecord <= size; at += kRecord) {
    const unsigned char* record = data + at;
    sum += record[0] + record[64] + record[256] + record[512] + record[700];
    sum += static_cast<uint64_t>(memchr(record, 0, 64) != nullptr);
  }
  return sum;
}

// The child: one method, one measurement, printed as "open_ms scan_ms".
// A copy read in 1 MB pieces into memory from malloc (4 KB pages) or into
// 2 MB-aligned anonymous memory advised for huge pages. Null on failure.
unsigned char* readCopy(const std::string& path, bool hugePages, uint64_t* size, uint64_t* length) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  *size = static_cast<uint64_t>(st.st_size);
  unsigned char* copy = nullptr;
  if (hugePages) {
    constexpr uint64_t kHuge = 2 << 20;
    *length = (*size + kHuge - 1) / kHuge * kHuge;
    void* p = mmap(nullptr, *length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    copy = reinterpret_cast<unsigned char*>((reinterpret_cast<uintptr_t>(p) + kHuge - 1) / kHuge * kHuge);
    madvise(copy, *length, MADV_HUGEPAGE);
  } else {
    copy = static_cast<unsigned char*>(malloc(*size));
  }
  uint64_t done = 0;
  ssize_t n;
  while (done < *size && (n = read(fd, copy + done, std::min<uint64_t>(1 << 20, *size - done))) > 0) done += n;
  close(fd);
  return copy;
}

// The child: one method, one measurement, printed as "open_ms scan_ms".
// The process ends without releasing anything: the kernel does that, as
// for a CGI request.
int child(const std::string& method, const std::string& path) {
  auto start = Clock::now();
  const unsigned char* data = nullptr;
  uint64_t size = 0, length = 0;
  FileMapping mapping;
  const void* view = nullptr;
  if (method == "read-4k" || method == "read-huge") {
    data = readCopy(path, method == "read-huge", &size, &length);
  } else if (method == "filemapping") {
    if (!mapping.Map(path.c_str(), &view, 33, 0)) return 2;
    sec_info info;
    mapping.Info(view, &info);
    data = static_cast<const unsigned char*>(view);
    size = info.size;
  } else {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 2;
    size = static_cast<uint64_t>(st.st_size);
    int flags = MAP_PRIVATE | (method == "mmap-populate" ? MAP_POPULATE : 0);
    void* p = mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED) return 2;
    data = static_cast<const unsigned char*>(p);
  }
  if (!data) return 2;
  double openMs = msSince(start);
  auto scanStart = Clock::now();
  volatile uint64_t sum = scan(data, size);
  (void)sum;
  double scanMs = msSince(scanStart);
  printf("%.2f %.2f\n", openMs, scanMs);
  fflush(stdout);
  _exit(0);
}

bool writeFile(const std::string& path, uint64_t size) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size) return true;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<unsigned char> piece(1 << 20);
  uint64_t written = 0;
  uint32_t x = 12345;
  while (written < size) {
    for (auto& b : piece) {
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 24);
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - written));
    fwrite(piece.data(), 1, n, f);
    written += n;
  }
  return fclose(f) == 0;
}

void warmCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buf(1 << 20);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
}

struct Run {
  double openMs, scanMs, wallMs;
};

bool runChild(const char* self, const std::string& method, const std::string& path, Run* run) {
  bench::Launch launch;
  launch.args = {self, "--child", method, path};
  launch.keepOutput = true;
  bench::Measured child = bench::measure(launch);
  run->wallMs = child.wallMs;
  return child.exitStatus == 0 && sscanf(child.output.c_str(), "%lf %lf", &run->openMs, &run->scanMs) == 2;
}

using bench::median;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx_filemap_bench.dat";
  uint64_t mb = 768;
  int runs = 7;
  int pause = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--file") == 0) path = argv[i + 1];
    if (strcmp(argv[i], "--mb") == 0) mb = strtoull(argv[i + 1], nullptr, 10);
    if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--pause") == 0) pause = atoi(argv[i + 1]);
  }
  uint64_t size = mb << 20;
  size -= size % kRecord;
  if (!writeFile(path, size)) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  warmCache(path);
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = 0;
  printf("file %s, %llu bytes, %d fresh processes per method, %d s apart (medians)\n", path.c_str(),
         static_cast<unsigned long long>(size), runs, pause);
  printf("%-16s %10s %10s %10s %10s\n", "method", "open ms", "scan ms", "total ms", "wall ms");
  // Runs are interleaved (each round runs every method once) so that a
  // change of machine load meanwhile touches all methods alike.
  const std::vector<std::string> methods = {"mmap", "mmap-populate", "read-4k", "read-huge", "filemapping"};
  std::vector<std::vector<Run>> results(methods.size());
  std::vector<double> walls;
  for (int r = 0; r < runs; ++r) {
    for (size_t m = 0; m < methods.size(); ++m) {
      if (pause > 0) sleep(static_cast<unsigned>(pause));
      Run run;
      if (!runChild(self, methods[m], path, &run)) {
        fprintf(stderr, "%s: run failed\n", methods[m].c_str());
        return 1;
      }
      results[m].push_back(run);
    }
  }
  for (size_t m = 0; m < methods.size(); ++m) {
    std::vector<double> open, scanned, total, wall;
    for (const Run& run : results[m]) {
      open.push_back(run.openMs);
      scanned.push_back(run.scanMs);
      total.push_back(run.openMs + run.scanMs);
      wall.push_back(run.wallMs);
    }
    printf("%-16s %10.1f %10.1f %10.1f %10.1f\n", methods[m].c_str(), median(open), median(scanned), median(total),
           median(wall));
    walls.push_back(median(wall));
  }
  // FileMapping (last) against the best of the plain methods.
  double best = *std::min_element(walls.begin(), walls.end() - 1);
  bench::tableRow("FileMapping of a " + std::to_string(size >> 20) + " MB file, open and scan", bench::ms(walls.back()),
                  bench::ms(best) + " (best of mmap / read)", walls.back() / best, "~1x");
  return 0;
}
