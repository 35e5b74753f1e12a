// series_index_stamps.cpp: the stamps file, one line per location:
//   qxportal series index stamps 1
//   <series index inode> <its mtime in ns> <its size>
//   <device> <inode> <change counter> <TAB> <directory as configured>
#include "archive/series_index_stamps.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "host/files.h"
#include "host/paths.h"
#include "pages/gateway.h"

namespace {

// Writes and reads the stamps file, which pairs each location's configured directory with the
// stamp of its index state (device, inode, change counter). The file opens with a versioned
// heading and the identity of the series index it belongs to. The reader keeps stamps only when
// both lines match the current series index byte for byte, so stamps of an earlier index give an
// empty map. Invalid stamps and directories holding a tab or line break are never written. Lines
// that do not parse are skipped when reading.
constexpr char kHeading[] = "qxportal series index stamps 1";
// The most of the stamps file that is read: 4 MiB.
constexpr size_t kMaxStampsBytes = 4 << 20;

std::string stampsPath() { return gatewayRoot() + "\\work\\series-index-stamps"; }

// The series index as one line of inode, mtime in nanoseconds and size; inode 42, mtime 5 s plus 7
// ns and size 1536 give "42 5000000007 1536".
std::string seriesIndexIdentity(const struct stat& st) {
  char line[96];
  snprintf(line, sizeof line, "%" PRIu64 " %" PRId64 " %" PRId64, static_cast<uint64_t>(st.st_ino),
           static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
           static_cast<int64_t>(st.st_size));
  return line;
}

}  // namespace

bool writeSeriesIndexStamps(const std::vector<location_stamp_t>& stamps) {
  struct stat st;
  // Stamps describe the index file as it now is, so without a series index nothing is written.
  if (gwStat(seriesIndexPath().c_str(), &st) != 0) return false;
  std::string text = std::string(kHeading) + "\n" + seriesIndexIdentity(st) + "\n";
  for (const location_stamp_t& location : stamps) {
    // The tab ends the numbers and the newline ends the line, so such a directory could not be
    // read back; its location, like one without a valid stamp, gets no line.
    if (!location.stamp.valid || location.directory.find_first_of("\t\r\n") != std::string::npos) continue;
    char numbers[80];
    snprintf(numbers, sizeof numbers, "%" PRIu64 " %" PRIu64 " %" PRIu32 "\t", location.stamp.device,
             location.stamp.inode, location.stamp.changeCounter);
    text += numbers + location.directory + "\n";
  }
  const std::string work = gatewayRoot() + "\\work";
  if (!gwIsDirectory(work.c_str())) gwMkdir(work.c_str());
  return gwReplaceFile(stampsPath().c_str(), text.data(), text.size(), 0640, nullptr);
}

std::map<std::string, index_stamp_t> readSeriesIndexStamps(const struct stat& seriesIndex) {
  std::map<std::string, index_stamp_t> stamps;
  std::string text;
  if (!gwReadRegularFile(stampsPath().c_str(), kMaxStampsBytes, &text)) return stamps;
  const std::string expected = std::string(kHeading) + "\n" + seriesIndexIdentity(seriesIndex) + "\n";
  // Heading and identity are compared as one prefix; any difference, even in the size alone, means
  // the stamps belong to another index.
  if (text.compare(0, expected.size(), expected) != 0) return stamps;
  size_t at = expected.size();
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a cut line is no stamp
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t tab = line.find('\t');
    index_stamp_t stamp;
    // The numbers come before the tab and the directory is everything after it, so blanks inside a
    // directory are kept.
    if (tab == std::string::npos ||
        sscanf(line.c_str(), "%" SCNu64 " %" SCNu64 " %" SCNu32, &stamp.device, &stamp.inode, &stamp.changeCounter) != 3)
      continue;
    stamp.valid = true;
    // When a directory appears twice, the later line wins.
    stamps[line.substr(tab + 1)] = stamp;
  }
  return stamps;
}
