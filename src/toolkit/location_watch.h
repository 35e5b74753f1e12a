// location_watch.h: what the new-image watcher (src/watcher/) reads from and
// writes into a location's index. Pages read the watcher's word through
// DicomDB (freshness()); the watcher itself needs only these.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace location_watch {

// The name of the file in a location's directory whose lock and time are
// the watcher's word for the location.
const char* watchFileName();
// True for the location's own files (index, its journal and temporaries,
// the watch file): changes to them are not new images.
bool isOwnFile(const char* name);
// The host path of the location's index, and its inode when it exists.
std::string indexPath(const std::string& hostDir);
bool indexInode(const std::string& hostDir, ino_t* inode);
// Calls visit(relative path, recorded time in ns, -1 when to be listed
// again) for every directory the index records; false when the index
// cannot be read (missing, older format).
bool forEachRecordedDirectory(const std::string& hostDir,
                              const std::function<void(const std::string& rel, int64_t mtime)>& visit);
// The recorded subdirectories of each of the given directories (relative
// paths, as recorded), read over one connection; empty when the index
// cannot be read.
std::map<std::string, std::set<std::string>> recordedChildren(const std::string& hostDir,
                                                              const std::vector<std::string>& parents);
// Records the directories as changed (table dirty) in one transaction,
// numbered from *seq on (advanced). False when nothing could be recorded
// (the index is busy or gone): the caller keeps them and tries again.
bool recordChangedDirectories(const std::string& hostDir, const std::set<std::string>& rels, int64_t* seq,
                              std::string* problem);

// The watcher's program: QX_WATCH_PROGRAM, else qxwatch beside the running
// program, else qxwatch on PATH.
std::string watcherProgram();

// Whether this process may start the background look of a location: set
// per request (not for a request from another site's page); off by default,
// so that tools and tests that open locations make only the bounded check.
void allowBackgroundLooks(bool allowed);

// The background look ("qxwatch --look DIR"): stats every directory the
// location's index records and records those changed or gone, as the
// watcher does; one at a time per location. False, with the reason, when
// the location has no index it can read or write.
bool lookOverLocation(const std::string& hostDir, std::string* problem);

}  // namespace location_watch
