// dicomdb_medium.cpp: a medium's database ("DD"): the hierarchy of its
// DICOMDIR when it has one, references that would leave the medium skipped,
// series descriptions taken from the files; else a bounded scan into memory.
// Nothing is ever written onto the medium.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/paths.h"
#include "toolkit/dicom_module.h"
#include "toolkit/dicomdb_detail.h"

using namespace dicomdb_detail;

namespace {

struct MediumBuild {
  qxsql::Connection* db = nullptr;
  std::string pathPrefix;  // the medium's directory as given, with a separator
  std::string hostDir;     // its host path
  std::string realRoot;    // the same with every link resolved
  int64_t patient = 0, study = 0, series = 0;
  bool failed = false;
  std::vector<std::string> outside;  // references that leave the medium
};

// The file a DICOMDIR reference names must lie on the medium: no "." or
// ".." component, no absolute or drive path, nothing that resolves through a
// link to a place outside. A reference to a missing file may stay (its
// copy fails visibly later) unless a link lies on its way.
bool staysOnMedium(const std::string& fileId, const MediumBuild& m) {
  if (fileId.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t end = fileId.find('\\', start);
    std::string component = fileId.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (component.empty() || component == "." || component == ".." ||
        component.find_first_of("/:") != std::string::npos)
      return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The file the host layer will open (names match without regard to case).
  std::string host = hostPath(m.pathPrefix + fileId);
  if (host.compare(0, m.hostDir.size(), m.hostDir) != 0) return false;
  char resolved[PATH_MAX];
  if (realpath(host.c_str(), resolved) != nullptr) {
    std::string real = resolved;
    return real.size() > m.realRoot.size() && real.compare(0, m.realRoot.size(), m.realRoot) == 0 &&
           (m.realRoot == "/" || real[m.realRoot.size()] == '/');
  }
  for (size_t slash = host.find('/', m.hostDir.size() + 1); ; slash = host.find('/', slash + 1)) {
    struct stat st;
    std::string part = host.substr(0, slash);
    if (lstat(part.c_str(), &st) != 0) return true;  // missing from here on: nothing to follow
    if (S_ISLNK(st.st_mode)) return false;
    if (slash == std::string::npos) return true;
  }
}

void mediumRecord(void* context, int level, const qx_fields* fields) {
  MediumBuild* m = static_cast<MediumBuild*>(context);
  if (m->failed) return;
  const auto& t = fields->text;
  qxsql::Connection& db = *m->db;
  bool ok = true;
  if (level == QX_LEVEL_PATIENT) {
    qxsql::Statement q(db, "INSERT INTO patients(name, patient_id, sex, birth_date) VALUES(?1, ?2, ?3, ?4)");
    q.bind(1, std::string_view(t[QX_PATIENT_NAME]));
    q.bind(2, std::string_view(t[QX_PATIENT_ID]));
    q.bind(3, std::string_view(t[QX_PATIENT_SEX]));
    q.bind(4, std::string_view(t[QX_PATIENT_BIRTH_DATE]));
    ok = q.run();
    m->patient = db.lastInsertId();
  } else if (level == QX_LEVEL_STUDY) {
    qxsql::Statement q(db, "INSERT INTO studies(patient, uid, description, date, study_id) VALUES(?1, ?2, ?3, ?4, ?5)");
    q.bind(1, m->patient);
    q.bind(2, std::string_view(t[QX_STUDY_UID]));
    q.bind(3, std::string_view(t[QX_STUDY_DESCRIPTION]));
    q.bind(4, std::string_view(t[QX_STUDY_DATE]));
    q.bind(5, std::string_view(t[QX_STUDY_ID]));
    ok = q.run();
    m->study = db.lastInsertId();
  } else if (level == QX_LEVEL_SERIES) {
    qxsql::Statement q(db, "INSERT INTO series(study, uid, description, number, modality) VALUES(?1, ?2, ?3, ?4, ?5)");
    q.bind(1, m->study);
    q.bind(2, std::string_view(t[QX_SERIES_UID]));
    q.bind(3, std::string_view(t[QX_SERIES_DESCRIPTION]));
    q.bind(4, static_cast<int64_t>(integerString(t[QX_SERIES_NUMBER])));
    q.bind(5, std::string_view(t[QX_MODALITY]));
    ok = q.run();
    m->series = db.lastInsertId();
  } else {
    if (!staysOnMedium(t[QX_FILE_ID], *m)) {
      m->outside.push_back(t[QX_FILE_ID]);
      return;
    }
    // Referenced File ID components, '\'-joined, become the relative path.
    std::string rel = t[QX_FILE_ID];
    std::replace(rel.begin(), rel.end(), '\\', '/');
    qxsql::Statement q(db, "INSERT INTO images(series, uid, number, path) VALUES(?1, ?2, ?3, ?4)");
    q.bind(1, m->series);
    q.bind(2, std::string_view(t[QX_SOP_UID]));
    q.bind(3, static_cast<int64_t>(integerString(t[QX_INSTANCE_NUMBER])));
    q.bind(4, rel);
    ok = q.run();
  }
  if (!ok) m->failed = true;
}

}  // namespace

// A medium: the DICOMDIR's hierarchy when there is one (any case of the
// name), else the files scanned; both in memory, nothing written.
bool DicomDB::Impl::openMedium() {
  if (!db.openMemory()) return false;
  std::string dicomdir;
  if (DIR* dir = opendir(hostDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (!equalsIgnoringCase(entry->d_name, "DICOMDIR")) continue;
      std::string path = hostDir + "/" + entry->d_name;
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        dicomdir = path;
        break;
      }
    }
    closedir(dir);
  }
  if (!dicomdir.empty()) {
    const qx_dicom_api* api = dicomModule();
    if (api == nullptr) {
      addProblem(dicomModuleProblem());
      return false;
    }
    if (!db.exec(kSchema)) return false;
    MediumBuild m;
    m.db = &db;
    m.pathPrefix = pathPrefix;
    m.hostDir = hostDir;
    m.realRoot = realRoot();
    char error[256] = "";
    bool read = false;
    {
      qxsql::Transaction tx(db);  // rolls back a half-read DICOMDIR
      read = api->read_dicomdir(dicomdir.c_str(), &m, mediumRecord, error, sizeof error) && !m.failed &&
             db.exec(kIndexes) && keepSeriesAttributes(db) && db.exec(kStats) && tx.commit();
    }
    if (!m.outside.empty()) {
      std::string text = "DICOMDIR reference " + m.outside.front() + " points outside the medium: skipped";
      if (m.outside.size() > 1) text += " (and " + std::to_string(m.outside.size() - 1) + " more)";
      addProblem(text);
    }
    if (read) {
      describeSeriesFromFiles(api);
      return true;
    }
    addProblem(*error ? error : "the DICOMDIR could not be read");
    addProblem("the files were scanned instead");
    db.close();  // start over with a scan
    if (!db.openMemory()) return false;
  }
  ScanBounds bounds = mediumScanBounds();
  WalkResult found = scan(&bounds);
  bool built = buildFrom(db, found, &bounds);
  if (!bounds.stopped.empty())
    addProblem("scan stopped after " + std::to_string(parsed) + " files: " + bounds.stopped);
  return built;
}

// A medium is scanned over one file system, up to a number of files and a
// time (QX_MEDIUM_SCAN_FILES, QX_MEDIUM_SCAN_SECONDS; 100000 and 20 s), so
// that a directory typed into a form cannot keep a request busy for long.
ScanBounds DicomDB::Impl::mediumScanBounds() const {
  ScanBounds bounds;
  struct stat st;
  if (stat(hostDir.c_str(), &st) == 0) bounds.device = st.st_dev;
  if (const char* files = getenv("QX_MEDIUM_SCAN_FILES"); files && atol(files) > 0)
    bounds.maxFiles = static_cast<size_t>(atol(files));
  // 0 seconds (stop at once) lets a test see the time limit.
  if (const char* seconds = getenv("QX_MEDIUM_SCAN_SECONDS"); seconds && isdigit(static_cast<unsigned char>(*seconds)))
    bounds.seconds = atoi(seconds);
  bounds.deadline = steadyNow() + static_cast<int64_t>(bounds.seconds) * 1000000000LL;
  return bounds;
}

std::string DicomDB::Impl::realRoot() const {
  char resolved[PATH_MAX];
  return realpath(hostDir.c_str(), resolved) != nullptr ? std::string(resolved) : hostDir;
}

// Standard DICOMDIRs carry no series description: a series without one
// takes it from its first image file (these reads are not counted as
// parsed files: the DICOMDIR still gives the hierarchy).
void DicomDB::Impl::describeSeriesFromFiles(const qx_dicom_api* api) {
  std::vector<std::pair<int64_t, std::string>> undescribed;
  {
    qxsql::Statement q(db,
                       "SELECT se.id, (SELECT path FROM images WHERE series = se.id ORDER BY number, uid, path, id"
                       " LIMIT 1) FROM series se WHERE se.description = ''");
    while (q.step())
      if (!q.text(1).empty()) undescribed.emplace_back(q.int64(0), std::string(q.text(1)));
  }
  if (undescribed.empty()) return;
  auto fields = std::make_unique<qx_fields>();
  qxsql::Statement update(db, "UPDATE series SET description = ?1 WHERE id = ?2");
  for (auto& [id, rel] : undescribed) {
    std::replace(rel.begin(), rel.end(), '/', '\\');
    if (api->read_header(hostPath(pathPrefix + rel).c_str(), fields.get()) != QX_HEADER_IMAGE) continue;
    if (fields->text[QX_SERIES_DESCRIPTION][0] == '\0') continue;
    update.bind(1, std::string_view(fields->text[QX_SERIES_DESCRIPTION]));
    update.bind(2, id);
    update.run();
    update.reset();
  }
}
