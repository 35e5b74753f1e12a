// location_watch.cpp: how a page learns whether a location's watcher runs
// and when it last looked.
//
// The watcher (src/watcher/) holds an exclusive lock on the location's
// ".qxportal-watch" file for as long as it watches the location, and sets
// the file's time each time it has recorded everything it saw (to 0 while
// it is still setting its watches). The kernel
// drops the lock when the watcher dies, so a page never trusts a stale word.
//
// A location no watcher looks after and too large for a page's bounded
// check is looked at in the background instead ("qxwatch --look"), started
// by a page when the last look is older than a few seconds: no page waits
// for a walk of the whole location, and the look records what it found in
// the same table as the watcher.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"

#include "toolkit/dicomdb_detail.h"
#include "toolkit/location_watch.h"

namespace dicomdb_detail {

namespace {

// A file whose lock says a process works on the location and whose time
// says when it last finished.
struct LockFile {
  bool present = false;  // a plain file
  bool held = false;     // another process holds its exclusive lock
  int64_t time = 0;      // its modification time (ns)
};

LockFile readLockFile(const std::string& path) {
  LockFile file;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return file;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    file.present = true;
    // A shared lock is refused only while the exclusive one is held.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) file.held = errno == EWOULDBLOCK;
    else flock(fd, LOCK_UN);
    file.time = nanoseconds(st.st_mtim);
  }
  close(fd);
  return file;
}

}  // namespace

WatchState readWatchState(const std::string& hostDir) {
  LockFile file = readLockFile(hostDir + "/" + kWatchName);
  WatchState state;
  // Time 0: the watcher is still setting its watches.
  state.running = file.held && file.time >= 1000000000LL;
  state.lastLook = file.time;
  return state;
}

SweepState readSweepState(const std::string& hostDir) {
  LockFile file = readLockFile(hostDir + "/" + kSweepName);
  SweepState state;
  state.known = file.present;
  state.running = file.held;
  state.lastStart = file.time;
  return state;
}

namespace {

bool backgroundLooksAllowed = false;

int64_t millisecondsSetting(const char* name, int64_t fallback, int64_t most) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) return fallback;
  return value > most ? most : value;
}

}  // namespace

int64_t backgroundLookIntervalMs() { return millisecondsSetting("QX_BACKGROUND_LOOK_MS", 5000, 3600000); }

int startBackgroundLook(const std::string& hostDir) {
  if (!backgroundLooksAllowed) return 0;
  std::string command = quoteArgument(location_watch::watcherProgram()) + " --look " + quoteArgument(hostDir);
  return StartProcess(command.c_str(), 1, 0);
}

// 0: one directory a look (each look goes one further).
int64_t freshnessCheckBoundMs() { return millisecondsSetting("QX_FRESHNESS_CHECK_MS", 1000, 60000); }

}  // namespace dicomdb_detail

namespace location_watch {

using namespace dicomdb_detail;

const char* watchFileName() { return kWatchName; }

bool isOwnFile(const char* name) { return isIndexFile(name); }

std::string indexPath(const std::string& hostDir) { return hostDir + "/" + kIndexName; }

bool indexInode(const std::string& hostDir, ino_t* inode) {
  struct stat st;
  if (stat(indexPath(hostDir).c_str(), &st) != 0) return false;
  *inode = st.st_ino;
  return true;
}

bool forEachRecordedDirectory(const std::string& hostDir,
                              const std::function<void(const std::string& rel, int64_t mtime)>& visit) {
  qxsql::Connection db;
  if (!db.open(indexPath(hostDir), true)) return false;
  // The directories are recorded alike in this version and the previous
  // one (which a page brings to this one when it opens the location).
  if (!schemaMatches(db, true)) return false;
  qxsql::Statement q(db, "SELECT path, mtime FROM dirs");
  if (!q.ok()) return false;
  while (q.step()) visit(std::string(q.text(0)), q.int64(1));
  return true;
}

std::map<std::string, std::set<std::string>> recordedChildren(const std::string& hostDir,
                                                              const std::vector<std::string>& parents) {
  std::map<std::string, std::set<std::string>> children;
  qxsql::Connection db;
  if (!db.open(indexPath(hostDir), true)) return children;
  qxsql::Statement q(db, "SELECT path FROM dirs WHERE parent = ?1");
  if (!q.ok()) return children;
  for (const std::string& parent : parents) {
    std::set<std::string>& known = children[parent];
    q.bind(1, parent);
    while (q.step()) known.insert(std::string(q.text(0)));
    q.reset();
  }
  return children;
}

bool recordChangedDirectories(const std::string& hostDir, const std::set<std::string>& rels, int64_t* seq,
                              std::string* problem) {
  qxsql::Connection db;
  // Like a page's refresh: the journal is truncated, never deleted, so the
  // location's top directory keeps its time.
  if (!db.open(indexPath(hostDir), false) || !db.exec("PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=OFF") ||
      !db.exec("BEGIN IMMEDIATE")) {
    *problem = db.error();
    return false;
  }
  qxsql::Statement put(db, "INSERT OR REPLACE INTO dirty(path, seq) VALUES(?1, ?2)");
  if (!put.ok()) {
    *problem = "the index has no table of changed directories";
    db.exec("ROLLBACK");
    return false;
  }
  int64_t next = *seq;
  for (const std::string& rel : rels) {
    put.bind(1, rel);
    put.bind(2, ++next);
    if (!put.run()) {
      *problem = db.error();
      db.exec("ROLLBACK");
      return false;
    }
    put.reset();
  }
  if (!db.exec("COMMIT")) {
    *problem = db.error();
    db.exec("ROLLBACK");
    return false;
  }
  *seq = next;
  return true;
}

std::string watcherProgram() {
  if (const char* configured = getenv("QX_WATCH_PROGRAM"); configured && *configured) return configured;
  std::string beside = runningProgramDirectory() + "/qxwatch";
  if (access(beside.c_str(), X_OK) == 0) return beside;
  return "qxwatch";
}

void allowBackgroundLooks(bool allowed) { backgroundLooksAllowed = allowed; }

namespace {

// The lock of the background look, held until the descriptor is closed.
class SweepLock {
 public:
  explicit SweepLock(const std::string& hostDir) {
    std::string path = hostDir + "/" + kSweepName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool made = fd_ >= 0;
    if (!made && errno == EEXIST) fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      problem_ = path + ": " + strerror(errno);
      return;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      problem_ = path + " is not a plain file";
    } else if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      busy_ = true;
    } else {
      held_ = true;
      // A file just made says "none finished yet" until this look is done.
      if (made) stamp(0);
    }
  }
  ~SweepLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }
  bool busy() const { return busy_; }
  const std::string& problem() const { return problem_; }
  void stamp(int64_t ns) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000LL;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000LL;
    futimens(fd_, times);
  }

 private:
  int fd_ = -1;
  bool held_ = false, busy_ = false;
  std::string problem_;
};

}  // namespace

bool lookOverLocation(const std::string& hostDir, std::string* problem) {
  SweepLock lock(hostDir);
  if (lock.busy()) return true;  // another look runs: it sees what this one would
  if (!lock.held()) {
    *problem = lock.problem();
    return false;
  }
  int64_t started = fileSystemNow();
  std::set<std::string> changed;
  bool readable = forEachRecordedDirectory(hostDir, [&](const std::string& rel, int64_t mtime) {
    struct stat st;
    std::string path = joinHost(hostDir, rel);
    int rc = rel.empty() ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode) || nanoseconds(st.st_mtim) != mtime) changed.insert(rel);
  });
  if (!readable) {
    *problem = "the location's index " + indexPath(hostDir) + " cannot be read";
    return false;
  }
  int64_t seq = started;  // later than any record of an earlier look or watcher
  // A page that reads the index for long (a whole-location query) holds the
  // write off; this look runs in the background and can wait for it, a
  // minute at most.
  const int64_t giveUp = fileSystemNow() + 60 * 1000000000LL;
  while (!changed.empty() && !recordChangedDirectories(hostDir, changed, &seq, problem)) {
    if (fileSystemNow() > giveUp) return false;
    usleep(200000);
  }
  lock.stamp(started);
  return true;
}

}  // namespace location_watch
