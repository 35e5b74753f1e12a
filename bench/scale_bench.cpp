// scale_bench.cpp: a location of a million series: the first build of its
// database index and idxgen over an installation that lists it, each with
// its time and peak memory, against floors measured in the same run.
//
//   scale_bench --work DIR [--series 1000000] [--runs 1] [--skip-build]
//   scale_bench --work DIR --synthetic 1000000,10000000 [--runs 1]
//
// DIR/L<series> is laid out on the first run with `qxgen --fast` (series/100
// patients x 10 studies x 10 series x 1 image of 8x8 pixels: about 8.3 kB of
// disk per series, a block per file and per directory) and kept for later
// runs (remove DIR to reclaim the space). Every measurement is a fresh
// process, its peak memory from wait4 (through peak_rss):
//   build:  `qxdb DIR/L<series>` with the index removed first (the index
//           is left in place after the last run);
//           floor: this program's --walk mode, a walk of the same tree
//           reading every file whole (no parsing, nothing written);
//   idxgen: qxportal "idxgen" on an installation listing the location;
//           floor: this program's --idxgen-floor mode, opening the
//           location's database and writing a file of series*768 bytes
//           (synced, renamed into place), as idxgen writes it.
// Warm page cache (a walk runs first; on a machine whose page cache does not
// hold the location's 8 GB the walk reads from disk). --skip-build measures
// idxgen only (the index must exist).
// --synthetic: idxgen over locations whose index holds the given numbers of
// series without files behind them (a one-image location generated and
// indexed, then series/100 patients x 10 studies x 10 series added to its
// index in SQL; about 250 bytes of disk a series, DIR/S<series>, kept), so
// that idxgen can be measured at 10,000,000 series without 85 GB of files;
// the series index idxgen writes for the largest is kept as
// DIR/fdb-<series>/dblocations.dat (768 bytes a series) for the index query
// benchmark. A name in 50 is "SMITH^...", as qxindexgen writes them.
// Goals: each at most 64 MB of peak memory at 1,000,000 series; idxgen at
// 10,000,000 series at most 11x its time at 1,000,000.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "bench_support.h"
#include "toolkit/dicom_index.h"
#include "toolkit/dicomdb.h"

namespace fs = std::filesystem;

namespace {

long filesRead = 0;
long long bytesRead = 0;

// Reads every regular file below path, whole, in 64 kB pieces.
void walkAndRead(const std::string& path, std::vector<char>& buffer) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;  // ".", ".." and the index files
    std::string child = path + "/" + name;
    if (entry->d_type == DT_DIR) {
      walkAndRead(child, buffer);
      continue;
    }
    int fd = open(child.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    fstat(fd, &st);  // the build stats every file too
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0) bytesRead += n;
    close(fd);
    ++filesRead;
  }
  closedir(dir);
}

int walkMode(const std::string& dir) {
  std::vector<char> buffer(65536);
  walkAndRead(dir, buffer);
  printf("%ld files, %lld bytes\n", filesRead, bytesRead);
  return filesRead > 0 ? 0 : 1;
}

int idxgenFloorMode(const std::string& dir, long series, const std::string& out) {
  {
    DicomDB db(dir.c_str());
    if (*db.problem()) return 1;
  }
  std::string temp = out + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 1;
  std::vector<char> piece(1365 * sizeof(index_record_t), 'x');
  for (long long left = static_cast<long long>(series) * static_cast<long long>(sizeof(index_record_t)); left > 0;) {
    ssize_t n = write(fd, piece.data(), std::min<size_t>(piece.size(), static_cast<size_t>(left)));
    if (n <= 0) return 1;
    left -= n;
  }
  if (fdatasync(fd) != 0 || close(fd) != 0) return 1;
  return rename(temp.c_str(), out.c_str()) == 0 ? 0 : 1;
}

// Runs a program through peak_rss: wall time, and the program's own peak.
struct Figures {
  double ms = 0;
  long kb = 0;
  int status = -1;
  std::string output;
};

Figures peakRun(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                bool inheritEnv = true) {
  bench::Launch launch;
  launch.args = {QX_PEAK_RSS};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.env = env;
  launch.inheritEnv = inheritEnv;
  launch.keepOutput = true;
  bench::Measured m = bench::measure(launch);
  Figures f;
  f.ms = m.wallMs;
  if (sscanf(m.output.c_str(), "%ld %d", &f.kb, &f.status) != 2) f.status = -1;
  return f;
}

// Adds series/100 patients x 10 studies x 10 series to the index of dir,
// in one transaction, the order indexes made again afterwards.
bool addSyntheticSeries(const std::string& dir, long series) {
  qxsql::Connection db;
  if (!db.open(dir + "/.qxportal-index.sqlite", false)) return false;
  std::vector<std::string> indexes;
  {
    qxsql::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                           " AND tbl_name IN ('patients', 'studies', 'series')");
    while (q.step()) indexes.emplace_back(q.text(0));
  }
  std::string sql = "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;";
  {
    qxsql::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
                           " AND tbl_name IN ('patients', 'studies', 'series')");
    while (q.step()) sql += "DROP INDEX " + std::string(q.text(0)) + ";";
  }
  long patients = series / 100;
  sql += "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " + std::to_string(patients) +
         ") INSERT INTO patients(name, patient_id, sex, birth_date) SELECT CASE WHEN k % 50 = 0 THEN 'SMITH^' ELSE"
         " 'JONES^' END || 'P' || k, 'SP' || k, 'M', '19700101' FROM n;"
         "WITH RECURSIVE t(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM t WHERE k < 10)"
         " INSERT INTO studies(patient, uid, description, date, study_id) SELECT p.id, '2.25.7' || (p.id * 10 + t.k),"
         " 'SYNTHETIC STUDY ' || t.k, '20240101', t.k FROM patients p, t WHERE p.patient_id LIKE 'SP%' ORDER BY p.id, t.k;"
         "WITH RECURSIVE t(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM t WHERE k < 10)"
         " INSERT INTO series(study, uid, description, number, modality) SELECT s.id, '2.25.8' || (s.id * 10 + t.k),"
         " 'SYNTHETIC SERIES ' || t.k, t.k, 'CT' FROM studies s, t WHERE s.uid LIKE '2.25.7%' ORDER BY s.id, t.k;";
  for (const std::string& index : indexes) sql += index + ";";
  sql += "COMMIT;";
  if (!db.exec(sql.c_str())) {
    fprintf(stderr, "synthetic series: %s\n", db.error().c_str());
    return false;
  }
  return true;
}

std::string makeSyntheticLocation(const std::string& work, long series) {
  std::string dir = work + "/S" + std::to_string(series);
  if (fs::exists(dir + "/.complete")) return dir;
  fprintf(stderr, "writing a location index of %ld synthetic series in %s...\n", series, dir.c_str());
  fs::remove_all(dir);
  bench::Launch gen;
  gen.args = {QX_BUILD_DIR "/qxgen", "--out", dir, "--patients", "1", "--studies", "1", "--series", "1",
              "--images", "1", "--rows", "8", "--cols", "8", "--seed", "1", "--fast"};
  if (bench::measure(gen).exitStatus != 0) return "";
  {
    DicomDB db(dir.c_str());
    if (*db.problem()) return "";
  }
  if (!addSyntheticSeries(dir, series)) return "";
  bench::writeFile(dir + "/.complete", "");
  return dir;
}

std::string installationListing(const std::string& root, const std::string& dir) {
  fs::create_directories(root + "/conf");
  fs::create_directories(root + "/FDB");
  std::ofstream(root + "/conf/doc_templates_qx.conf") << "[[HEADER_HTML]]\n<html>\n[[FOOTER_HTML]]\n</html>\n";
  std::ofstream(root + "/conf/DatabaseLocations.conf") << "[1]\nDevice=DISK1\nDirectory=" << dir << "\n";
  return root;
}

std::vector<std::string> idxgenEnv(const std::string& root) {
  const char* path = getenv("PATH");
  return {"REQUEST_METHOD=GET", "QUERY_STRING=kv1=idxgen", "QUORIN_ROOT=" + root, "FDB_ROOT=" + root + "/FDB",
          std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "QX_DRIVES=/nonexistent",
          std::string("QX_DICOM_MODULE=") + QX_BUILD_DIR "/libqxdicom.so"};
}

struct IdxgenFigures {
  double ms = 0, floorMs = 0;
  long kb = 0, floorKb = 0;
};

// idxgen over an installation listing dir (one warm-up run, then runs),
// with its floor; false when either failed.
bool measureIdxgen(const std::string& self, const std::string& root, const std::string& dir, long series, int runs,
                   IdxgenFigures* out) {
  std::vector<std::string> env = idxgenEnv(root);
  std::vector<double> times, floors;
  for (int r = 0; r <= runs; ++r) {
    Figures g = peakRun({QX_BINARY}, env, false);
    Figures f = peakRun({self, "--idxgen-floor", dir, std::to_string(series), root + "/FDB/floor.dat"}, env, false);
    fs::remove(root + "/FDB/floor.dat");
    if (g.status != 1 || f.status != 0) {  // qxportal ends a page with status 1
      fprintf(stderr, "idxgen (%d) or its floor (%d) failed\n", g.status, f.status);
      return false;
    }
    printf("idxgen over %ld series, run %d: %.0f ms, peak %s; floor %.0f ms, peak %s\n", series, r, g.ms,
           bench::mb(g.kb).c_str(), f.ms, bench::mb(f.kb).c_str());
    fflush(stdout);
    if (r == 0) continue;
    times.push_back(g.ms);
    floors.push_back(f.ms);
    out->kb = std::max(out->kb, g.kb);
    out->floorKb = std::max(out->floorKb, f.kb);
  }
  out->ms = bench::median(times);
  out->floorMs = bench::median(floors);
  return true;
}

int syntheticMode(const std::string& work, const std::vector<long>& sizes, int runs) {
  std::string self = fs::canonical("/proc/self/exe");
  std::vector<IdxgenFigures> figures;
  for (long series : sizes) {
    std::string dir = makeSyntheticLocation(work, series);
    if (dir.empty()) return 1;
    std::string root = installationListing(work + "/install-S" + std::to_string(series), dir);
    IdxgenFigures f;
    if (!measureIdxgen(self, root, dir, series, runs, &f)) return 1;
    figures.push_back(f);
    bench::tableRow("idxgen over " + bench::count(series) + " series (synthetic location index)", bench::ms(f.ms),
                    bench::ms(f.floorMs) + " (open its database + write the file)", f.ms / f.floorMs, "-");
    bench::tableRow("its peak memory", bench::mb(f.kb), bench::mb(f.floorKb) + " (that floor)",
                    static_cast<double>(f.kb) / static_cast<double>(std::max(1L, f.floorKb)), "<= 64 MB");
    // The largest one's series index is kept for the index query.
    std::string fdb = work + "/fdb-" + std::to_string(series);
    fs::remove_all(fdb);
    if (series == sizes.back()) {
      fs::create_directories(fdb);
      fs::rename(root + "/FDB/dblocations.dat", fdb + "/dblocations.dat");
    }
    fs::remove_all(root);
  }
  if (figures.size() >= 2) {
    double ratio = figures.back().ms / figures.front().ms;
    bench::tableRow("idxgen, " + bench::count(sizes.back()) + " series vs " + bench::count(sizes.front()),
                    bench::ms(figures.back().ms),
                    bench::ms(figures.front().ms) + " (" + bench::count(sizes.front()) + ")", ratio,
                    "<= " + std::to_string(sizes.back() / sizes.front() + 1) + "x");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  long series = 1000000;
  int runs = 1;
  bool skipBuild = false;
  std::string synthetic;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--walk" && i + 1 < argc) return walkMode(argv[i + 1]);
    if (a == "--idxgen-floor" && i + 3 < argc) return idxgenFloorMode(argv[i + 1], atol(argv[i + 2]), argv[i + 3]);
    if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--series" && i + 1 < argc) series = atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, atoi(argv[++i]));
    else if (a == "--skip-build") skipBuild = true;
    else if (a == "--synthetic" && i + 1 < argc) synthetic = argv[++i];
    else {
      fprintf(stderr, "usage: see the head of bench/scale_bench.cpp\n");
      return 2;
    }
  }
  if (work.empty() || series < 100 || series % 100 != 0) {
    fprintf(stderr, "--work DIR is required; --series must be a multiple of 100\n");
    return 2;
  }
  fs::create_directories(work);
  work = fs::canonical(work);
  if (!synthetic.empty()) {
    std::vector<long> sizes;
    for (size_t p = 0; p < synthetic.size();) {
      size_t c = synthetic.find(',', p);
      if (c == std::string::npos) c = synthetic.size();
      long n = atol(synthetic.substr(p, c - p).c_str());
      if (n < 100 || n % 100 != 0) {
        fprintf(stderr, "--synthetic takes multiples of 100\n");
        return 2;
      }
      sizes.push_back(n);
      p = c + 1;
    }
    return syntheticMode(work, sizes, runs);
  }
  const std::string dir = work + "/L" + std::to_string(series);
  const std::string index = dir + "/.qxportal-index.sqlite";
  setenv("QX_DICOM_MODULE", QX_BUILD_DIR "/libqxdicom.so", 1);
  if (!fs::exists(dir + "/.complete")) {
    fprintf(stderr, "laying out %s series in %s (qxgen --fast)...\n", bench::count(series).c_str(), dir.c_str());
    fs::remove_all(dir);
    bench::Launch gen;
    gen.args = {QX_BUILD_DIR "/qxgen", "--out", dir, "--patients", std::to_string(series / 100), "--studies", "10",
                "--series", "10", "--images", "1", "--rows", "8", "--cols", "8", "--seed", "1", "--fast"};
    bench::Measured made = bench::measure(gen);
    if (made.exitStatus != 0) {
      fprintf(stderr, "qxgen failed\n");
      return 1;
    }
    bench::writeFile(dir + "/.complete", "");
    printf("laid out in %.1f s\n", made.wallMs / 1000);
  }
  std::string self = fs::canonical("/proc/self/exe");

  if (!skipBuild) {
    Figures warm = peakRun({self, "--walk", dir});  // warms the page cache for both
    printf("walk + read of every file (warm-up): %.0f ms\n", warm.ms);
    fflush(stdout);
    std::vector<double> build, floor;
    long buildKb = 0, floorKb = 0;
    for (int r = 0; r < runs; ++r) {
      fs::remove(index);
      fs::remove(index + "-journal");
      Figures b = peakRun({QX_BUILD_DIR "/qxdb", dir});
      if (b.status != 0) {
        fprintf(stderr, "qxdb failed\n");
        return 1;
      }
      Figures f = peakRun({self, "--walk", dir});
      build.push_back(b.ms);
      floor.push_back(f.ms);
      buildKb = std::max(buildKb, b.kb);
      floorKb = std::max(floorKb, f.kb);
      printf("run %d: first build %.0f ms, peak %s; walk + read %.0f ms, peak %s\n", r + 1, b.ms,
             bench::mb(b.kb).c_str(),
             f.ms, bench::mb(f.kb).c_str());
      fflush(stdout);
    }
    double b = bench::median(build), f = bench::median(floor);
    bench::tableRow("first build of a " + bench::count(series) + "-series location's index", bench::ms(b),
                    bench::ms(f) + " (walk + read of its files)", f > 0 ? b / f : 0, "-");
    bench::tableRow("its peak memory", bench::mb(buildKb), bench::mb(floorKb) + " (walk + read)",
                    floorKb > 0 ? static_cast<double>(buildKb) / static_cast<double>(floorKb) : 0, "<= 64 MB");
  }

  // idxgen on an installation that lists the location.
  std::string root = installationListing(work + "/install", dir);
  IdxgenFigures g;
  if (!measureIdxgen(self, root, dir, series, runs, &g)) return 1;
  long long written =
      fs::exists(root + "/FDB/dblocations.dat") ? static_cast<long long>(fs::file_size(root + "/FDB/dblocations.dat")) : -1;
  printf("series index written: %lld bytes (%lld records)\n", written,
         written / static_cast<long long>(sizeof(index_record_t)));
  bench::tableRow("idxgen over a " + bench::count(series) + "-series location", bench::ms(g.ms),
                  bench::ms(g.floorMs) + " (open its database + write the file)", g.floorMs > 0 ? g.ms / g.floorMs : 0,
                  "-");
  bench::tableRow("its peak memory", bench::mb(g.kb), bench::mb(g.floorKb) + " (that floor)",
                  g.floorKb > 0 ? static_cast<double>(g.kb) / static_cast<double>(g.floorKb) : 0, "<= 64 MB");
  fs::remove_all(root);
  return 0;
}
