// location_watch.cpp: how a page learns whether a location's watcher runs
// and when it last looked.
//
// The watcher (src/watcher/) holds an exclusive lock on the location's
// ".qxportal-watch" file for as long as it watches the location, and sets
// the file's time each time it has recorded everything it saw (to 0 while
// it is still setting its watches). The kernel
// drops the lock when the watcher dies, so a page never trusts a stale word.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "toolkit/dicomdb_detail.h"
#include "toolkit/location_watch.h"

namespace dicomdb_detail {

WatchState readWatchState(const std::string& hostDir) {
  WatchState state;
  std::string path = hostDir + "/" + kWatchName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return state;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A shared lock is refused only while the watcher holds its exclusive one.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
      // Time 0: the watcher is still setting its watches.
      state.running = errno == EWOULDBLOCK && st.st_mtim.tv_sec > 0;
    } else {
      flock(fd, LOCK_UN);
    }
    state.lastLook = nanoseconds(st.st_mtim);
  }
  close(fd);
  return state;
}

int64_t freshnessCheckBoundMs() {
  const char* text = getenv("QX_FRESHNESS_CHECK_MS");
  if (text == nullptr || *text == '\0') return 1000;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  // 0: one directory a look (each look goes one further).
  if (end == text || *end != '\0' || value < 0) return 1000;
  return value > 60000 ? 60000 : value;
}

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
  qxsql::Statement schema(db, "SELECT value FROM meta WHERE key = 'schema'");
  if (!schema.ok() || !schema.step() || schema.text(0) != kSchemaVersion) return false;
  qxsql::Statement q(db, "SELECT path, mtime FROM dirs");
  if (!q.ok()) return false;
  while (q.step()) visit(std::string(q.text(0)), q.int64(1));
  return true;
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

}  // namespace location_watch
