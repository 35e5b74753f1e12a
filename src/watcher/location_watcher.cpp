// location_watcher.cpp: the loop of the new-image watcher (see the header).
#include "watcher/location_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/files.h"
#include "host/paths.h"
#include "toolkit/config.h"
#include "toolkit/location_watch.h"

namespace {

// Everything that can bring a new image into a directory or take one out:
// an entry created, removed or renamed, a file written and closed or its
// time set. Links are not followed, as the scan does not follow them.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

int64_t nowNs(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::string joinRel(const std::string& rel, const char* name) { return rel.empty() ? name : rel + "/" + name; }

struct Location {
  std::string directory;  // as configured
  std::string hostDir;
  int lockFd = -1;         // held while the location is watched whole
  bool watched = false;
  ino_t indexInode = 0;    // of the index when its directories were read
  std::set<std::string> pending;  // changed directories not yet recorded
  std::string problem;     // why it is not watched, once said
};

struct Watch {
  size_t location;
  std::string rel;
};

class Watcher {
 public:
  explicit Watcher(const watcher_options_t& options) : options_(options) {}
  ~Watcher() { reset(); }

  int run();

 private:
  std::string confFile() const { return options_.gatewayRoot + "\\conf\\DatabaseLocations.conf"; }
  void reset();
  void readLocations();
  void startWatching(size_t index);
  void stopWatching(size_t index, const std::string& why);
  bool addWatch(size_t index, const std::string& rel);
  void addTree(size_t index, const std::string& rel, int depth);
  void compareWithIndex(size_t index);
  void readEvents();
  void recordPending();
  void stampLooks();
  bool housekeeping();

  watcher_options_t options_;
  int inotify_ = -1;
  std::vector<Location> locations_;
  std::unordered_map<int, Watch> watches_;
  int64_t seq_ = 0;
  int64_t confTime_ = -1;
  bool overflowed_ = false;
};

int64_t modificationTime(const std::string& hostFile) {
  struct stat st;
  if (stat(hostFile.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

void Watcher::reset() {
  for (Location& location : locations_)
    if (location.lockFd >= 0) close(location.lockFd);
  locations_.clear();
  watches_.clear();
  if (inotify_ >= 0) close(inotify_);
  inotify_ = -1;
}

// The locations of DatabaseLocations.conf: each section's last Directory,
// each directory once.
void Watcher::readLocations() {
  confTime_ = modificationTime(hostPath(confFile()));
  KeyValueHandling reader(confFile().c_str());
  std::set<std::string> seen;
  for (const auto& section : reader.sections()) {
    std::string directory;
    for (const auto& item : section.items)
      if (item.name == "Directory") directory = item.value;
    if (directory.empty()) continue;
    std::string host = hostPath(directory);
    if (!seen.insert(host).second) continue;
    Location location;
    location.directory = directory;
    location.hostDir = host;
    locations_.push_back(std::move(location));
  }
}

bool Watcher::addWatch(size_t index, const std::string& rel) {
  Location& location = locations_[index];
  std::string path = rel.empty() ? location.hostDir : location.hostDir + "/" + rel;
  int wd = inotify_add_watch(inotify_, path.c_str(), kWatchMask);
  if (wd < 0) {
    if (errno == ENOSPC)
      stopWatching(index, "the kernel's limit of watches (fs.inotify.max_user_watches) was reached");
    return false;  // gone meanwhile, or not a directory: its parent's record covers it
  }
  watches_[wd] = Watch{index, rel};  // a directory renamed keeps its watch under its new path
  return true;
}

// A directory new to the watcher: watched with everything below it, each
// directory recorded as changed, so that files that arrived before its
// watch are listed too.
void Watcher::addTree(size_t index, const std::string& rel, int depth) {
  if (depth > 64 || !locations_[index].watched) return;
  if (!addWatch(index, rel)) return;
  locations_[index].pending.insert(rel);
  std::string path = locations_[index].hostDir + "/" + rel;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> subdirs;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = lstat((path + "/" + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) subdirs.push_back(joinRel(rel, entry->d_name));
  }
  closedir(dir);
  for (const std::string& sub : subdirs) addTree(index, sub, depth + 1);
}

void Watcher::stopWatching(size_t index, const std::string& why) {
  Location& location = locations_[index];
  if (location.problem != why)
    fprintf(stderr, "qxwatch: %s not watched: %s\n", location.directory.c_str(), why.c_str());
  location.problem = why;
  location.watched = false;
  location.pending.clear();
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.location == index) {
      inotify_rm_watch(inotify_, it->first);
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
  if (location.lockFd >= 0) close(location.lockFd);  // pages now see it unwatched
  location.lockFd = -1;
}

// Every directory whose time differs from the index's record, with the new
// directories below it, is recorded as changed: what happened while nobody
// watched. Runs after the watches are set, so nothing falls between. The
// recorded directories below a changed one have their own record to be
// compared with (and their watches already): a change of the top
// directory, which making the watch file is, must not mark the whole
// location.
void Watcher::compareWithIndex(size_t index) {
  Location& location = locations_[index];
  std::vector<std::string> changed;
  location_watch::forEachRecordedDirectory(location.hostDir, [&](const std::string& rel, int64_t recorded) {
    struct stat st;
    std::string path = rel.empty() ? location.hostDir : location.hostDir + "/" + rel;
    if (lstat(path.c_str(), &st) != 0 && stat(path.c_str(), &st) != 0) {
      location.pending.insert(rel);
      return;
    }
    int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (mtime != recorded) changed.push_back(rel);
  });
  std::map<std::string, std::set<std::string>> known = location_watch::recordedChildren(location.hostDir, changed);
  for (const std::string& rel : changed) {
    location.pending.insert(rel);
    std::string path = rel.empty() ? location.hostDir : location.hostDir + "/" + rel;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> subdirs;
    while (dirent* entry = readdir(dir))
      if (entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        subdirs.push_back(joinRel(rel, entry->d_name));
    closedir(dir);
    const std::set<std::string>& recorded = known[rel];
    for (const std::string& sub : subdirs)
      if (!recorded.count(sub)) addTree(index, sub, 1);
  }
}

// Watches a location whose index exists: the lock first (another watcher
// of the same location wins), then a watch on every recorded directory,
// then the comparison with the index.
void Watcher::startWatching(size_t index) {
  Location& location = locations_[index];
  if (location.watched || !location_watch::indexInode(location.hostDir, &location.indexInode)) return;
  std::string lockPath = location.hostDir + "/" + location_watch::watchFileName();
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    stopWatching(index, std::string("its watch file cannot be made: ") + strerror(errno));
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    stopWatching(index, "another watcher watches it");
    return;
  }
  // Locked but not yet looking: a time of 0 tells the pages to make their
  // own look until the first stamp, after every watch is set.
  struct timespec notYet[2] = {{0, 0}, {0, 0}};
  futimens(fd, notYet);
  std::vector<std::string> dirs;
  if (!location_watch::forEachRecordedDirectory(location.hostDir,
                                                [&](const std::string& rel, int64_t) { dirs.push_back(rel); })) {
    close(fd);
    return;  // an index of an older format: watched once a page has made it anew
  }
  location.watched = true;
  location.problem.clear();
  for (const std::string& rel : dirs) {
    addWatch(index, rel);
    if (!location.watched) {  // the watch limit: the lock was never shown
      close(fd);
      return;
    }
  }
  dirs.clear();
  dirs.shrink_to_fit();
  compareWithIndex(index);
  if (!location.watched) {
    close(fd);
    return;
  }
  location.lockFd = fd;
}

void Watcher::readEvents() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(inotify_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        overflowed_ = true;
        continue;
      }
      auto found = watches_.find(event->wd);
      if (found == watches_.end()) continue;
      if (event->mask & IN_IGNORED) {
        watches_.erase(found);
        continue;
      }
      const Watch watch = found->second;
      Location& location = locations_[watch.location];
      if (!location.watched) continue;
      const char* name = event->len > 0 ? event->name : "";
      if (watch.rel.empty() && *name && location_watch::isOwnFile(name)) continue;
      location.pending.insert(watch.rel);
      if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && *name)
        addTree(watch.location, joinRel(watch.rel, name), 1);
    }
  }
}

void Watcher::recordPending() {
  for (Location& location : locations_) {
    if (!location.watched || location.pending.empty()) continue;
    std::string problem;
    if (location_watch::recordChangedDirectories(location.hostDir, location.pending, &seq_, &problem))
      location.pending.clear();
  }
}

// The look is confirmed only for locations with nothing left to record.
void Watcher::stampLooks() {
  for (Location& location : locations_)
    if (location.watched && location.lockFd >= 0 && location.pending.empty()) futimens(location.lockFd, nullptr);
}

// Once per stamp period: the gateway still there, the configuration the
// same, new indexes watched, replaced ones compared again. False to stop.
bool Watcher::housekeeping() {
  struct stat st;
  if (stat(hostPath(options_.gatewayRoot + "\\conf").c_str(), &st) != 0) return false;
  if (modificationTime(hostPath(confFile())) != confTime_) {
    reset();
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return false;
    readLocations();
  }
  for (size_t i = 0; i < locations_.size(); ++i) {
    Location& location = locations_[i];
    ino_t inode = 0;
    bool hasIndex = location_watch::indexInode(location.hostDir, &inode);
    if (!location.watched) {
      if (hasIndex) startWatching(i);
    } else if (!hasIndex) {
      stopWatching(i, "its index is gone");
    } else if (inode != location.indexInode || overflowed_) {
      // Made anew ("-r") or events lost: what the records missed meanwhile.
      location.indexInode = inode;
      compareWithIndex(i);
    }
  }
  overflowed_ = false;
  return true;
}

int Watcher::run() {
  inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    perror("qxwatch: inotify");
    return 1;
  }
  seq_ = nowNs(CLOCK_REALTIME);  // later than any record of an earlier watcher
  readLocations();
  const int64_t period = static_cast<int64_t>(options_.stampSeconds) * 1000000000LL;
  int64_t nextHousekeeping = 0;
  for (;;) {
    int64_t now = nowNs(CLOCK_MONOTONIC);
    if (now >= nextHousekeeping) {
      if (!housekeeping()) return 0;
      recordPending();
      stampLooks();
      nextHousekeeping = now + period;
    }
    struct pollfd fd = {inotify_, POLLIN, 0};
    int wait = static_cast<int>((nextHousekeeping - now) / 1000000LL) + 1;
    if (poll(&fd, 1, wait) <= 0) continue;
    // A burst (a receiver storing a series) is gathered for a moment and
    // recorded in one transaction.
    const int64_t gatherUntil = nowNs(CLOCK_MONOTONIC) + 300000000LL;
    do {
      readEvents();
      fd.revents = 0;
    } while (nowNs(CLOCK_MONOTONIC) < gatherUntil && poll(&fd, 1, 50) > 0);
    recordPending();
    stampLooks();
  }
}

}  // namespace

int runLocationWatcher(const watcher_options_t& options) {
  // One watcher per gateway: the lock dies with its holder.
  std::string workDir = options.gatewayRoot + "\\work";
  gwMkdir(workDir.c_str());
  std::string lockPath = hostPath(workDir + "\\qxwatch.lock");
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "qxwatch: %s: %s\n", lockPath.c_str(), strerror(errno));
    return 1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return 0;  // already watched
  Watcher watcher(options);
  int status = watcher.run();
  close(fd);
  return status;
}
