// scale_pages_bench.cpp: one location opened for one thing, at a million
// series against the same on a small location: the pages a web server
// starts for one series, one patient or one image, each as a whole qxportal
// process on an installation that lists the location (its real template, a
// series index written by idxgen), time and peak memory (wait4 through
// peak_rss), warm and cold.
//
//   scale_pages_bench --work DIR [--series 1000000] [--small 1000] [--runs 5] [--cold-runs 3] [--watched]
//                     [--only TEXT]
//
// DIR/L<series> and DIR/L<small> are the locations of scale_bench (qxgen
// --fast: series/100 patients x 10 studies x 10 series x 1 image); a missing
// one is laid out and indexed here (a million series: about 3.5 min, 8 GB,
// then about 3 min for its index). Each location gets an installation
// DIR/pages-L<n> (kept; its series index is written again by idxgen on
// every run). The pages, each for the series in the middle of the location
// (the middle record of the series index; its patient; its image):
//   view:   "View" of that one series from the query results
//           (qryexdata=View&cb<record>), its picture in the cache after the
//           first run;
//   export: "Export" of that one series from the query results into
//           DIR/pages-L<n>/export (emptied before each run): the page, which
//           follows the transfer job to its end (the job's worker is a
//           process of its own: its memory is not in the page's peak);
//   tree:   that patient's tree (dbex=Show, one patient a page from that
//           patient on);
//   image:  the image view of the series (kv1=dbim);
//   header: the header view of its image (kv1=dcmhdr);
//   attribute query of the location (qryexatt): Modality MR, which no
//           series matches, and the middle series' patient name, which the
//           series of every patient of that name match (qxgen repeats
//           names: about 1,400 of a million series).
// Runs alternate between the two locations (large, small, large, ...) so
// that the machine's load falls on both alike; medians. Cold: the page
// cache is dropped before each measured process (needs root; the rows are
// left out otherwise). --watched: a new-image watcher (qxwatch) runs over
// each installation while measuring, when fs.inotify.max_user_watches allows
// (the benchmark never changes it; the rows are left out otherwise);
// without it a page opening the large location makes the bounded look for
// new images of QX_FRESHNESS_CHECK_MS.
// --only TEXT measures only the pages whose name holds TEXT.
// Goals: each page at most 1.5x the same on the small location, peak memory
// at most 64 MB; the attribute query within 1 s at a million series.
#include <unistd.h>

#include <algorithm>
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
#include "watcher_support.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string formEncode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Lays out and indexes DIR/L<series> when it is not there yet; its host
// path, or "" on failure.
std::string ensureLocation(const std::string& work, long series) {
  std::string dir = work + "/L" + std::to_string(series);
  if (!fs::exists(dir + "/.complete")) {
    fprintf(stderr, "laying out %s series in %s (qxgen --fast)...\n", bench::count(series).c_str(), dir.c_str());
    fs::remove_all(dir);
    bench::Launch gen;
    gen.args = {QX_BUILD_DIR "/qxgen", "--out", dir, "--patients", std::to_string(series / 100), "--studies", "10",
                "--series", "10", "--images", "1", "--rows", "8", "--cols", "8", "--seed", "1", "--fast"};
    if (bench::measure(gen).exitStatus != 0) return "";
    bench::writeFile(dir + "/.complete", "");
  }
  if (!fs::exists(dir + "/.qxportal-index.sqlite")) {
    fprintf(stderr, "indexing %s...\n", dir.c_str());
    bench::Launch build;
    build.args = {QX_BUILD_DIR "/qxdb", dir};
    build.env = {std::string("QX_DICOM_MODULE=") + QX_BUILD_DIR "/libqxdicom.so"};
    if (bench::measure(build).exitStatus != 0) return "";
  }
  return dir;
}

// One installation listing one location, and the pages to ask of it.
struct Installation {
  std::string name;         // "L1000000"
  std::string location;     // host path
  std::string base;         // host path of DIR/pages-L<n>
  std::vector<std::string> env;
  long records = 0;
  std::string viewQuery, exportQuery, treeQuery, imageQuery, headerQuery;
  std::string attributeNoneQuery, attributePatientQuery;
  std::string patient, seriesKey;  // the middle series' patient and key
};

std::vector<std::string> cgiEnv(const Installation& in, const std::string& query, bool treeOfOne) {
  std::vector<std::string> env = in.env;
  env.push_back("QUERY_STRING=" + query);
  if (treeOfOne) env.push_back("QX_TREE_PAGE_PATIENTS=1");
  return env;
}

bool prepare(const std::string& work, const std::string& location, Installation* in) {
  in->location = location;
  in->name = fs::path(location).filename().string();
  in->base = work + "/pages-" + in->name;
  const std::string root = in->base + "/root";
  fs::create_directories(root + "/FDB");
  fs::create_directories(in->base + "/drives/c");
  bench::writeFile(root + "/conf/doc_templates_qx.conf",
                   readFile(QX_SOURCE_DIR "/install/gateway/conf/doc_templates_qx.conf"));
  bench::writeFile(root + "/conf/DatabaseLocations.conf", "[1]\nDevice=DISK1\nDirectory=d:\\" + in->name + "\n");
  const char* path = getenv("PATH");
  const std::string gatewayBase = "d:\\pages-" + in->name + "\\root";
  in->env = {"REQUEST_METHOD=GET",
             "QUORIN_ROOT=" + gatewayBase,
             "FDB_ROOT=" + gatewayBase + "\\FDB",
             "QX_DRIVES=" + in->base + "/drives",
             "QX_DRIVE_D=" + work,
             "QX_EXPORT_ROOTS=d:\\pages-" + in->name,
             std::string("PATH=") + QX_SOURCE_DIR "/install/bin:" + (path ? path : "/usr/bin:/bin"),
             std::string("QX_DICOM_MODULE=") + QX_BUILD_DIR "/libqxdicom.so"};

  // The series index of the installation, as idxgen writes it.
  bench::Launch idxgen;
  idxgen.args = {QX_BINARY};
  idxgen.env = cgiEnv(*in, "kv1=idxgen", false);
  idxgen.inheritEnv = false;
  idxgen.keepOutput = true;
  bench::Measured made = bench::measure(idxgen);
  if (made.output.find("Write ") == std::string::npos) {
    fprintf(stderr, "idxgen over %s failed:\n%s\n", location.c_str(), made.output.substr(0, 3000).c_str());
    return false;
  }
  const std::string indexFile = root + "/FDB/dblocations.dat";
  in->records = static_cast<long>(fs::file_size(indexFile) / sizeof(index_record_t));
  if (in->records == 0) return false;

  // The middle record: its series, its patient, its image.
  const long middle = in->records / 2;
  index_record_t record{};
  {
    std::ifstream file(indexFile, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(middle) * static_cast<std::streamoff>(sizeof record));
    file.read(reinterpret_cast<char*>(&record), sizeof record);
    if (!file) return false;
  }
  in->seriesKey = std::string(record.series_key, strnlen(record.series_key, sizeof record.series_key));
  in->patient = std::string(record.patient_name, strnlen(record.patient_name, sizeof record.patient_name));
  qxsql::Connection db;
  if (!db.open(location + "/.qxportal-index.sqlite", true)) return false;
  std::string imagePath;
  long patientNumber = -1;
  {
    qxsql::Statement q(db, "SELECT i.path FROM images i JOIN series s ON i.series = s.id WHERE s.uid = ?1 LIMIT 1");
    q.bind(1, std::string_view(in->seriesKey));
    if (q.step()) imagePath = std::string(q.text(0));
  }
  {
    // The patient's place in the tree's order (name, patient id, row).
    qxsql::Statement q(db,
                       "SELECT count(*) FROM patients p, (SELECT p2.name AS n, p2.patient_id AS i, p2.id AS k FROM"
                       " patients p2 JOIN studies st ON st.patient = p2.id JOIN series se ON se.study = st.id"
                       " WHERE se.uid = ?1 LIMIT 1) t WHERE p.name < t.n OR (p.name = t.n AND (p.patient_id < t.i"
                       " OR (p.patient_id = t.i AND p.id < t.k)))");
    q.bind(1, std::string_view(in->seriesKey));
    if (q.step()) patientNumber = q.int64(0);
  }
  if (imagePath.empty() || patientNumber < 0) {
    fprintf(stderr, "series %s not found in %s\n", in->seriesKey.c_str(), location.c_str());
    return false;
  }
  std::replace(imagePath.begin(), imagePath.end(), '/', '\\');
  in->viewQuery = "qryexdata=View&cb" + std::to_string(middle) + "=on";
  in->exportQuery = "qryexdata=Export&cb" + std::to_string(middle) + "=on&export_path=" +
                    formEncode("d:\\pages-" + in->name + "\\export");
  in->treeQuery = "dbex=Show&db_1=on&tree_from=" + std::to_string(patientNumber);
  in->imageQuery = "kv1=dbim&kv2=" + formEncode(in->seriesKey) + "&kv3=db_1";
  in->headerQuery = "kv1=dcmhdr&kv2=" + formEncode("d:\\" + in->name + "\\" + imagePath);
  in->attributeNoneQuery = "qryexatt=1&fs=1&att_00080060=MR";
  in->attributePatientQuery = "qryexatt=1&fs=1&att_00100010=" + formEncode(in->patient);
  return true;
}

struct Page {
  const char* name;
  std::string Installation::*query;
  bool treeOfOne;
  const char* expect;  // a text the page shows when it did its work
  bool exports = false;  // its target is emptied before each run
  const char* goal = "<= 1.5x";  // of the time against the small location
};

const Page kPages[] = {
    {"one-series View", &Installation::viewQuery, false, "View completed: 1 image of 1 series shown"},
    {"one-series Export", &Installation::exportQuery, false, "Export completed: 1 image of 1 series copied", true},
    {"one patient's tree", &Installation::treeQuery, true, "patients 1"},
    {"image view of one series", &Installation::imageQuery, false, "Image Load completed"},
    {"header view of one image", &Installation::headerQuery, false, " attributes.</p>"},
    {"attribute query, Modality MR (no series matches)", &Installation::attributeNoneQuery, false,
     "Search Attribute: Modality (0008,0060) = 'MR'", false, "<= 1 s"},
    {"attribute query, one patient name (its series match)", &Installation::attributePatientQuery, false,
     "<tr><td><input type=\"checkbox\"", false, "<= 1 s"},
};

// --only: the pages whose name holds this text ("" for all).
std::string onlyPages;
bool measured(const Page& page) { return std::string(page.name).find(onlyPages) != std::string::npos; }

// One page through peak_rss: wall ms and the page process's own peak.
struct Figures {
  double ms = 0;
  long kb = 0;
};

Figures measurePage(const Installation& in, const Page& page, bool cold) {
  if (page.exports) fs::remove_all(in.base + "/export");
  if (cold && !bench::dropPageCache()) {
    fprintf(stderr, "cannot drop the page cache\n");
    exit(1);
  }
  bench::Launch launch;
  launch.args = {QX_PEAK_RSS, QX_BINARY};
  launch.env = cgiEnv(in, in.*page.query, page.treeOfOne);
  launch.inheritEnv = false;
  launch.keepOutput = true;
  bench::Measured m = bench::measure(launch);
  Figures f;
  f.ms = m.wallMs;
  if (sscanf(m.output.c_str(), "%ld", &f.kb) != 1) f.kb = -1;
  return f;
}

// The page once with its output kept: does it show what it should?
bool pageWorks(const Installation& in, const Page& page) {
  if (page.exports) fs::remove_all(in.base + "/export");
  bench::Launch launch;
  launch.args = {QX_BINARY};
  launch.env = cgiEnv(in, in.*page.query, page.treeOfOne);
  launch.inheritEnv = false;
  launch.keepOutput = true;
  bench::Measured m = bench::measure(launch);
  bool ok = m.output.find(page.expect) != std::string::npos;
  if (page.treeOfOne) ok = m.output.find(in.patient) != std::string::npos;
  if (!ok)
    fprintf(stderr, "%s on %s does not show \"%s\":\n%s\n", page.name, in.name.c_str(), page.expect,
            m.output.size() > 4000 ? m.output.substr(m.output.size() - 4000).c_str() : m.output.c_str());
  return ok;
}

void measureRows(const Installation& large, const Installation& small, int runs, bool cold, const std::string& how) {
  for (const Page& page : kPages) {
    if (!measured(page)) continue;
    std::vector<double> largeMs, smallMs;
    long largeKb = 0, smallKb = 0;
    for (int r = 0; r <= runs; ++r) {  // run 0 warms up (and makes the pictures)
      Figures l = measurePage(large, page, cold);
      Figures s = measurePage(small, page, cold);
      printf("%s%s, run %d: %s %.1f ms, %s; %s %.1f ms, %s\n", page.name, how.c_str(), r, large.name.c_str(), l.ms,
             bench::mb(l.kb).c_str(), small.name.c_str(), s.ms, bench::mb(s.kb).c_str());
      if (r == 0) continue;
      largeMs.push_back(l.ms);
      smallMs.push_back(s.ms);
      largeKb = std::max(largeKb, l.kb);
      smallKb = std::max(smallKb, s.kb);
    }
    double l = bench::median(largeMs), s = bench::median(smallMs);
    bench::tableRow(std::string(page.name) + ", " + bench::count(large.records) + " series" + how, bench::ms(l),
                    bench::ms(s) + " (" + bench::count(small.records) + " series)", s > 0 ? l / s : 0, page.goal);
    bench::tableRow("its peak memory", bench::mb(largeKb),
                    bench::mb(smallKb) + " (" + bench::count(small.records) + " series)",
                    smallKb > 0 ? static_cast<double>(largeKb) / static_cast<double>(smallKb) : 0, "<= 64 MB");
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string work;
  long series = 1000000, small = 1000;
  int runs = 5, coldRuns = 3;
  bool watched = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--series" && i + 1 < argc) series = atol(argv[++i]);
    else if (a == "--small" && i + 1 < argc) small = atol(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, atoi(argv[++i]));
    else if (a == "--cold-runs" && i + 1 < argc) coldRuns = std::max(0, atoi(argv[++i]));
    else if (a == "--watched") watched = true;
    else if (a == "--only" && i + 1 < argc) onlyPages = argv[++i];
    else {
      fprintf(stderr, "usage: see the head of bench/scale_pages_bench.cpp\n");
      return 2;
    }
  }
  if (work.empty() || series < 100 || series % 100 != 0 || small < 100 || small % 100 != 0) {
    fprintf(stderr, "--work DIR is required; --series and --small must be multiples of 100\n");
    return 2;
  }
  fs::create_directories(work);
  work = fs::canonical(work);
  std::string largeDir = ensureLocation(work, series), smallDir = ensureLocation(work, small);
  if (largeDir.empty() || smallDir.empty()) return 1;
  Installation large, little;
  if (!prepare(work, largeDir, &large) || !prepare(work, smallDir, &little)) return 1;

  std::vector<pid_t> watchers;
  std::string how = ", no watcher";
  if (watched) {
    long directories = bench::directoryCount(largeDir) + bench::directoryCount(smallDir);
    std::string problem = bench::watchLimitProblem(directories);
    if (!problem.empty()) {
      printf("watched rows left out: %s\n", problem.c_str());
      return 0;
    }
    for (const Installation* in : {&large, &little}) {
      std::vector<std::string> env = in->env;
      pid_t pid = bench::startWatcher(env, in->base + "/qxwatch.log");
      if (pid <= 0) return 1;
      watchers.push_back(pid);
      double took = bench::waitUntilWatched(pid, {in->location}, 1800);
      printf("watcher over %s: watching after %.1f s\n", in->name.c_str(), took);
      if (took < 0) {
        for (pid_t w : watchers) bench::stopWatcher(w);
        return 1;
      }
    }
    how = ", watched";
  }
  bool ok = true;
  for (const Page& page : kPages) ok = (!measured(page) || (pageWorks(large, page) && pageWorks(little, page))) && ok;
  if (ok) {
    measureRows(large, little, runs, false, how + ", warm");
    if (coldRuns > 0 && access("/proc/sys/vm/drop_caches", W_OK) == 0)
      measureRows(large, little, coldRuns, true, how + ", cold");
    else if (coldRuns > 0)
      printf("cold rows left out: the page cache can only be dropped by root\n");
  }
  for (pid_t w : watchers) bench::stopWatcher(w);
  return ok ? 0 : 1;
}
