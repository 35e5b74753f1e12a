// index_query_bench: the index query as a whole qxportal process against the
// floor of reading the index file and scanning each record's patient name,
// and the series index generation ("idxgen") over an archive.
//
//   index_query_bench --fdb DIR [--name smith] [--runs 5] [--listed "DIR1,.."] [--cold | --cold-files]
//       DIR holds dblocations.dat (e.g. written by qxindexgen). Runs the
//       index query with a patient-name criterion through qxportal and, in
//       the same run, this program in its floor mode; prints both medians.
//       --listed: the installation lists these database locations (so
//       that whatever the query page does for them is in the figure);
//       --cold: the page cache is dropped before each measured process
//       (needs root: /proc/sys/vm/drop_caches).
//       --cold-files: instead, only the files the page and its floor read
//       are dropped from the page cache (posix_fadvise DONTNEED: the series
//       index, each listed location's index, qxportal and this program).
//       On a virtual machine that hands freed memory back to its host, the
//       whole drop makes the next process pay for getting memory back, a
//       cost that varies several-fold from run to run (the system time of
//       the same 768 MB read went from 0.05 s to 0.98 s here).
//       --watched: the new-image watcher (qxwatch) runs over the
//       installation while it is measured; left out, with a line saying
//       why, when fs.inotify.max_user_watches is below the directories of
//       the listed locations (the benchmark never changes it).
//   index_query_bench --idxgen --locations "DIR1,DIR2" [--runs 5]
//       Runs "idxgen" over the given database directories (their own
//       indexes already built) and prints the median.
//   index_query_bench --floor FILE NAME
//       The read() floor: read FILE in 1 MB pieces, count the records whose
//       patient_name holds NAME (ASCII case ignored).
//   index_query_bench --floor-mapped FILE NAME
//       The mapped floor: the same scan over a read-only mapping of FILE.
// Goals: at most 1.2x the read() floor, at most 1.5x the better floor.
//
// Run by hand (bench/index_query_bench.sh), never as a test.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

#include "archive/index_record.h"
#include "bench_support.h"
#include "watcher_support.h"


namespace {

// Starts program with args and env as its whole environment, reads its
// standard output to the end (as a web server would) and waits.
bench::Measured runProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  bench::Launch launch;
  launch.args = {program};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.env = env;
  launch.inheritEnv = false;
  launch.keepOutput = true;
  bench::Measured result = bench::measure(launch);
  if (!result.started) {
    fprintf(stderr, "cannot start %s\n", program.c_str());
    exit(1);
  }
  return result;
}

using bench::median;

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

unsigned char up(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// True when the record's patient_name holds needle (upper case), ASCII case
// ignored.
bool nameHolds(const char* field, const std::string& needle) {
  size_t len = strnlen(field, 68);
  for (size_t k = 0; k + needle.size() <= len; ++k) {
    size_t j = 0;
    while (j < needle.size() && up(static_cast<unsigned char>(field[k + j])) == static_cast<unsigned char>(needle[j]))
      ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

std::string upper(const char* name) {
  std::string needle = name;
  for (char& c : needle) c = static_cast<char>(up(static_cast<unsigned char>(c)));
  return needle;
}

int mappedFloorMode(const char* file, const char* name) {
  std::string needle = upper(name);
  int fd = open(file, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 1;
  size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return 1;
  const char* bytes = static_cast<const char*>(map);
  long matches = 0, records = static_cast<long>(size / INDEX_RECORD_SIZE);
  for (long i = 0; i < records; ++i)
    if (nameHolds(bytes + i * INDEX_RECORD_SIZE, needle)) ++matches;
  munmap(map, size);
  close(fd);
  printf("%ld %ld\n", records, matches);
  return 0;
}

int floorMode(const char* file, const char* name) {
  std::string needle = upper(name);
  int fd = open(file, O_RDONLY);
  if (fd < 0) return 1;
  const size_t piece = 1365 * INDEX_RECORD_SIZE;
  std::vector<char> buf(piece);
  size_t have = 0;
  long matches = 0, records = 0;
  ssize_t n;
  while ((n = read(fd, buf.data() + have, piece - have)) > 0) {
    have += static_cast<size_t>(n);
    size_t whole = have / INDEX_RECORD_SIZE;
    for (size_t i = 0; i < whole; ++i) {
      if (nameHolds(buf.data() + i * INDEX_RECORD_SIZE, needle)) ++matches;
    }
    records += static_cast<long>(whole);
    size_t rest = have - whole * INDEX_RECORD_SIZE;
    memmove(buf.data(), buf.data() + whole * INDEX_RECORD_SIZE, rest);
    have = rest;
  }
  close(fd);
  printf("%ld %ld\n", records, matches);
  return 0;
}

std::string makeInstallation(const std::vector<std::string>& locations) {
  std::string root = std::filesystem::temp_directory_path() / ("qxbench." + std::to_string(getpid()));
  std::filesystem::create_directories(root + "/conf");
  std::ofstream(root + "/conf/doc_templates_qx.conf")
      << "[[HEADER_HTML]]\n<html>\n[[DB_LISTVIEW_HEADER]]\n<table>\n[[TABLE_FOOTER]]\n</table>\n"
         "[[QRY]]\n<select name=\"AET_selection\">\n[[QRY_SEND_OPTIONS]]\n<option value=\"$key$\">$value$\n"
         "[[QRY_SEND_END]]\n</select>\n[[QRY_BUTTONS]]\n<input type=submit>\n[[FOOTER_HTML]]\n</html>\n";
  std::ofstream(root + "/conf/receivers.conf") << "[STORE]\nCommand=storescp\n";
  std::ofstream conf(root + "/conf/DatabaseLocations.conf");
  for (size_t i = 0; i < locations.size(); ++i)
    conf << "[" << i + 1 << "]\nDevice=DISK" << i + 1 << "\nDirectory=" << locations[i] << "\n";
  return root;
}

std::vector<std::string> cgiEnv(const std::string& root, const std::string& fdb, const std::string& query) {
  const char* path = getenv("PATH");
  return {"REQUEST_METHOD=GET", "QUERY_STRING=" + query, "QUORIN_ROOT=" + root, "FDB_ROOT=" + fdb,
          std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "QX_DRIVES=/nonexistent"};
}

}  // namespace

int main(int argc, char** argv) {
  std::string fdb, name = "smith", locationList;
  int runs = 5;
  bool idxgen = false, cold = false, coldFiles = false, watched = false;
  std::string listed;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--floor" && i + 2 < argc) return floorMode(argv[i + 1], argv[i + 2]);
    if (a == "--floor-mapped" && i + 2 < argc) return mappedFloorMode(argv[i + 1], argv[i + 2]);
    if (a == "--idxgen") idxgen = true;
    else if (a == "--fdb" && i + 1 < argc) fdb = argv[++i];
    else if (a == "--name" && i + 1 < argc) name = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = atoi(argv[++i]);
    else if (a == "--locations" && i + 1 < argc) locationList = argv[++i];
    else if (a == "--listed" && i + 1 < argc) listed = argv[++i];
    else if (a == "--cold") cold = true;
    else if (a == "--cold-files") cold = coldFiles = true;
    else if (a == "--watched") watched = true;
    else {
      fprintf(stderr, "usage: see the head of bench/index_query_bench.cpp\n");
      return 2;
    }
  }
  std::string self = std::filesystem::canonical("/proc/self/exe");

  if (idxgen) {
    std::vector<std::string> locations;
    for (size_t p = 0; p <= locationList.size();) {
      size_t c = locationList.find(',', p);
      if (c == std::string::npos) c = locationList.size();
      if (c > p) locations.push_back(locationList.substr(p, c - p));
      p = c + 1;
    }
    std::string root = makeInstallation(locations);
    std::string out = root + "/FDB";
    std::filesystem::create_directories(out);
    std::vector<double> times;
    std::string page;
    for (int r = 0; r <= runs; ++r) {  // run 0 warms up (and builds missing indexes)
      bench::Measured res = runProcess(QX_BINARY, {}, cgiEnv(root, out, "kv1=idxgen"));
      if (r > 0) times.push_back(res.wallMs);
      page = res.output;
    }
    size_t at = page.find("Write ");
    printf("idxgen: %s", at == std::string::npos ? "(no Write line)\n" : page.substr(at, page.find('\n', at) - at + 1).c_str());
    printf("idxgen: median %.1f ms over %d runs (target < 1000 ms)\n", median(times), runs);
    std::filesystem::remove_all(root);
    return 0;
  }

  if (fdb.empty()) {
    fprintf(stderr, "--fdb DIR is required\n");
    return 2;
  }
  std::string index = fdb + "/dblocations.dat";
  std::vector<std::string> listedLocations;
  for (size_t p = 0; p < listed.size();) {
    size_t c = listed.find(',', p);
    if (c == std::string::npos) c = listed.size();
    if (c > p) listedLocations.push_back(listed.substr(p, c - p));
    p = c + 1;
  }
  std::string root = makeInstallation(listedLocations);
  pid_t watcher = -1;
  if (watched) {
    long directories = 0;
    for (const std::string& dir : listedLocations) directories += bench::directoryCount(dir);
    if (std::string problem = bench::watchLimitProblem(directories); !problem.empty()) {
      printf("index query, watched: left out: %s\n", problem.c_str());
      std::filesystem::remove_all(root);
      return 0;
    }
    watcher = bench::startWatcher({"QUORIN_ROOT=" + root, "QX_DRIVES=/nonexistent"});
    double took = bench::waitUntilWatched(watcher, listedLocations, 1800);
    printf("index query: the watcher watches the listed locations after %.1f s\n", took);
    if (took < 0) {
      bench::stopWatcher(watcher);
      std::filesystem::remove_all(root);
      return 1;
    }
  }
  auto dropCaches = [&] {
    if (!cold) return;
    if (coldFiles) {
      std::vector<std::string> files = {index, QX_BINARY, self};
      for (const std::string& dir : listedLocations) files.push_back(dir + "/.qxportal-index.sqlite");
      for (const std::string& file : files) {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
      }
      return;
    }
    sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    if (!drop) {
      fprintf(stderr, "cannot drop the page cache (not root?)\n");
      bench::stopWatcher(watcher);
      exit(1);
    }
  };
  std::string query = "qryex=Search&patient_name=" + name + "&study_description=&series_description=&study_id="
                      "&studate_min=1900-01-01&studate_max=2099-12-31&series_number=&fs=-1";
  std::vector<double> portal, floorTimes, mappedTimes, portalCpu, floorCpu;
  size_t rows = 0;
  std::string floorOut;
  for (int r = 0; r <= runs; ++r) {  // run 0 warms the page cache
    dropCaches();
    bench::Measured q = runProcess(QX_BINARY, {}, cgiEnv(root, fdb, query));
    dropCaches();
    bench::Measured f = runProcess(self, {"--floor", index, name}, {});
    dropCaches();
    bench::Measured m = runProcess(self, {"--floor-mapped", index, name}, {});
    if (r == 0) {
      rows = countOf(q.output, "<tr>");
      floorOut = f.output;
      if (m.output != f.output) fprintf(stderr, "the floors disagree: %s / %s\n", f.output.c_str(), m.output.c_str());
      continue;
    }
    portal.push_back(q.wallMs);
    floorTimes.push_back(f.wallMs);
    mappedTimes.push_back(m.wallMs);
    portalCpu.push_back(q.cpuMs);
    floorCpu.push_back(f.cpuMs);
  }
  double p = median(portal), f = median(floorTimes), m = median(mappedTimes);
  double best = std::min(f, m);
  printf("index query: %zu rows listed; floor (records, matches): %s", rows, floorOut.c_str());
  printf("index query: qxportal median %.1f ms, read() floor %.1f ms (ratio %.2f, goal <= 1.2), mapped floor %.1f ms "
         "(ratio to the better floor %.2f, goal <= 1.5) over %d runs\n",
         p, f, f > 0 ? p / f : 0.0, m, best > 0 ? p / best : 0.0, runs);
  double pc = median(portalCpu), fc = median(floorCpu);
  printf("index query: CPU time (user+system) qxportal median %.1f ms, floor median %.1f ms, ratio %.2f\n", pc, fc,
         fc > 0 ? pc / fc : 0.0);
  std::string records = floorOut.substr(0, floorOut.find(' '));
  bench::stopWatcher(watcher);
  std::string where = (listedLocations.empty() ? std::string(", no location listed")
                                               : ", " + std::to_string(listedLocations.size()) + " location(s) listed") +
                      (watched ? ", watched" : "") + (coldFiles ? ", cold (its files)" : cold ? ", cold" : ", warm");
  printf("index query:%s\n", where.c_str());
  bench::tableRow("index query, " + records + " records, patient name" + where, bench::ms(p),
                  bench::ms(f) + " (read() scan)", p / f, "<= 1.2x");
  bench::tableRow("index query, same run", bench::ms(p), bench::ms(m) + " (mapped scan)", p / best,
                  "<= 1.5x the better");
  std::filesystem::remove_all(root);
  return 0;
}
