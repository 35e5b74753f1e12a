// dicomdb_scan.cpp: the directory scanner of the DICOM database: listing
// directories (bounded for media), walking a tree, and parsing the headers
// of new or changed files with the DICOM module on a few threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/dicomdb_detail.h"

namespace dicomdb_detail {

std::string directoryOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string joinHost(const std::string& hostRoot, const std::string& rel) {
  return rel.empty() ? hostRoot : hostRoot + "/" + rel;
}

// The clock the kernel stamps file times with (the coarse wall clock).
int64_t fileSystemNow() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

// A directory modified shortly before it was listed may change again within
// the same time stamp (file systems stamp coarsely, some to the second or
// two): its time is not kept, so that the next open lists it again.
int64_t settledMtime(int64_t mtime, int64_t listedAt) {
  const int64_t kSettleNs = 2100000000LL;
  return mtime < listedAt - kSettleNs ? mtime : -1;
}

int64_t steadyNow() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return nanoseconds(now);
}

bool ScanBounds::exhausted() {
  if (!stopped.empty()) return true;
  if (steadyNow() > deadline) stopped = "the time limit of " + std::to_string(seconds) + " s was reached";
  return !stopped.empty();
}

bool ScanBounds::countFile() {
  if (++files < maxFiles) return true;
  stopped = "the limit of " + std::to_string(maxFiles) + " files was reached";
  return false;
}

// Whether a bounded scan takes an entry: a regular file or a directory (no
// link of any kind) on the scan's own file system.
static bool withinBounds(const std::string& path, bool directory, const ScanBounds& bounds) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || st.st_dev != bounds.device) return false;
  return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// The entries of one directory: its regular files (and links to regular
// files) and its subdirectories (not links to them: no loops). DICOMDIR
// files and the index (with its temporary and journal files) are not
// images. Names holding a backslash cannot be reached through a gateway
// path and are passed over. The directory's time is taken before its
// entries are read, so that anything added later changes it. With bounds
// (a medium), links are not followed at all, other file systems are left
// out and the listing ends at the bounds' limits.
Listing listDirectory(const std::string& hostRoot, const std::string& rel, ScanBounds* bounds) {
  Listing out;
  if (bounds != nullptr && bounds->exhausted()) return out;
  DIR* dir = opendir(joinHost(hostRoot, rel).c_str());
  if (dir == nullptr) return out;
  struct stat st;
  if (fstat(dirfd(dir), &st) == 0) out.mtime = nanoseconds(st.st_mtim);
  out.readable = true;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (strchr(name, '\\') != nullptr) continue;
    if (equalsIgnoringCase(name, "DICOMDIR")) continue;
    if (rel.empty() && isIndexFile(name)) continue;
    if (bounds != nullptr && bounds->exhausted()) break;
    std::string childRel = rel.empty() ? std::string(name) : rel + "/" + name;
    std::string childPath = hostRoot + "/" + childRel;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) isDir = lstat(childPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (bounds != nullptr && !withinBounds(childPath, isDir, *bounds)) continue;
    if (isDir) {
      out.subdirs.push_back(std::move(childRel));
      continue;
    }
    if (stat(childPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FileRecord file;
    file.rel = std::move(childRel);
    file.size = static_cast<int64_t>(st.st_size);
    file.mtime = nanoseconds(st.st_mtim);
    out.newestFile = std::max(out.newestFile, file.mtime);
    out.files.push_back(std::move(file));
    if (bounds != nullptr && !bounds->countFile()) break;
  }
  closedir(dir);
  return out;
}

// The time a listed directory is recorded with: -1 (list it again next
// time) while the directory or one of its files changed just before the
// listing. A receiver writes a file under its final name while it arrives:
// its size and time still change, the directory's time no longer does.
int64_t recordedMtime(const Listing& listing, int64_t listedAt) {
  if (settledMtime(listing.newestFile, listedAt) < 0 && listing.newestFile >= 0) return -1;
  return settledMtime(listing.mtime, listedAt);
}

// Collects the regular files and directories below hostRoot/rel (relative
// paths, '/'-joined); directories that would not open are named.
void walk(const std::string& hostRoot, const std::string& rel, int depth, int64_t listedAt, WalkResult* out,
          ScanBounds* bounds) {
  if (depth > 64) return;
  Listing listing = listDirectory(hostRoot, rel, bounds);
  if (!listing.readable) {
    if (bounds != nullptr && !bounds->stopped.empty()) return;
    out->unreadable.push_back(rel);
    out->dirs.push_back({rel, -1});
    return;
  }
  out->dirs.push_back({rel, recordedMtime(listing, listedAt)});
  for (FileRecord& file : listing.files) out->files.push_back(std::move(file));
  for (const std::string& sub : listing.subdirs) walk(hostRoot, sub, depth + 1, listedAt, out, bounds);
}

// The same files and directories as walk, handed on one at a time: files in
// the order of their relative paths (siblings sorted by name, a directory's
// name followed by '/', which is the order of the whole paths), each
// directory before what is below it. Only the listings on the way down are
// held, so memory follows the depth and the widest directory, not the tree.
void walkInOrder(const std::string& hostRoot, const std::string& rel, int depth, int64_t listedAt,
                 const WalkVisitor& visit) {
  if (depth > 64) return;
  Listing listing = listDirectory(hostRoot, rel);
  if (!listing.readable) {
    visit.unreadable(rel);
    visit.directory(DirRecord{rel, -1});
    return;
  }
  visit.directory(DirRecord{rel, recordedMtime(listing, listedAt)});
  struct Entry {
    std::string key;
    size_t index;
    bool isDir;
  };
  std::vector<Entry> entries;
  entries.reserve(listing.files.size() + listing.subdirs.size());
  size_t skip = rel.empty() ? 0 : rel.size() + 1;
  for (size_t i = 0; i < listing.files.size(); ++i) entries.push_back({listing.files[i].rel.substr(skip), i, false});
  for (size_t i = 0; i < listing.subdirs.size(); ++i) entries.push_back({listing.subdirs[i].substr(skip) + "/", i, true});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  for (const Entry& entry : entries) {
    if (entry.isDir) walkInOrder(hostRoot, listing.subdirs[entry.index], depth + 1, listedAt, visit);
    else visit.file(std::move(listing.files[entry.index]));
  }
}

// Parses the files marked for parsing with the DICOM module, on up to four
// threads (the module's header reader is thread-safe).
std::vector<std::string> refusedFiles(const std::vector<FileRecord*>& todo) {
  std::vector<std::string> out;
  for (const FileRecord* file : todo)
    if (!file->refused.empty()) out.push_back(file->rel + ": " + file->refused);
  return out;
}

int parseFiles(const qx_dicom_api* api, const std::string& hostRoot, std::vector<FileRecord*>& todo,
               ScanBounds* bounds) {
  // Load DCMTK's data dictionary before the workers start using it.
  char name[64], vr[4];
  api->dictionary_get(0x0010, 0x0010, name, sizeof name, vr, sizeof vr);
  std::atomic<size_t> next{0};
  std::atomic<int> done{0};
  std::atomic<bool> late{false};
  const int64_t deadline = bounds != nullptr ? bounds->deadline : INT64_MAX;
  auto worker = [&] {
    qx_fields* fields = new qx_fields;
    for (size_t i = next++; i < todo.size(); i = next++) {
      // Files left when time is up stay unparsed (not images).
      if (late || (deadline != INT64_MAX && steadyNow() > deadline)) {
        late = true;
        break;
      }
      ++done;
      FileRecord* file = todo[i];
      int result = api->read_header((hostRoot + "/" + file->rel).c_str(), fields);
      file->kind = result == QX_HEADER_IMAGE ? KIND_IMAGE : KIND_OTHER;
      if (result == QX_HEADER_REFUSED) {
        char why[256] = "";
        api->prescan((hostRoot + "/" + file->rel).c_str(), why, sizeof why);
        file->refused = *why ? why : "it is beyond the reader's bounds";
      }
      if (file->kind == KIND_IMAGE)
        for (int f = 0; f < QX_FIELD_COUNT; ++f) file->fields[f] = fields->text[f];
    }
    delete fields;
  };
  unsigned cores = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  size_t threads = todo.size() < 64 ? 1 : cores;
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  if (late && bounds != nullptr && bounds->stopped.empty()) bounds->exhausted();
  return done;
}

}  // namespace dicomdb_detail
