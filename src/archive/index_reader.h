// index_reader.h: one sequential pass over the series index file.
//
// The queries scan the whole index once per request. Reading it in 1 MB
// pieces into one reused buffer is the fastest way through it in a fresh
// process (no page fault per page of a mapping, no copy of the whole file)
// and needs 1 MB of memory whatever the size of the index. The pass reads
// through one open descriptor: since the index is replaced by renaming a
// complete new file over the old one, the pass sees one whole file, old or
// new, never a mix. A trailing partial record is ignored.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "archive/index_record.h"
#include "host/files.h"

class SeriesIndexReader {
 public:
  SeriesIndexReader() = default;
  ~SeriesIndexReader() { close(); }
  SeriesIndexReader(const SeriesIndexReader&) = delete;
  SeriesIndexReader& operator=(const SeriesIndexReader&) = delete;

  // False when the file cannot be opened (count() is then 0).
  bool open(const char* gatewayPath) {
    close();
    fd_ = gwOpen(gatewayPath, O_RDONLY);
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      close();
      return false;
    }
    count_ = indexRecordCount(static_cast<uint64_t>(st.st_size));
    return true;
  }

  // Whole records in the file when it was opened.
  uint64_t count() const { return count_; }

  // Record n (from 0) of the file as opened, with one pread: the series
  // actions read only the records they were asked for, whatever the size of
  // the index. False when n is no whole record of it or the read fails.
  bool readRecord(int64_t n, index_record_t* record) const {
    if (fd_ < 0 || n < 0 || static_cast<uint64_t>(n) >= count_) return false;
    char* bytes = reinterpret_cast<char*>(record);
    size_t done = 0;
    const off_t at = static_cast<off_t>(static_cast<uint64_t>(n) * sizeof(index_record_t));
    while (done < sizeof(index_record_t)) {
      ssize_t got = pread(fd_, bytes + done, sizeof(index_record_t) - done, at + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // Calls visit(recordNumber, record) for each whole record in file order,
  // at most count() records. The record is valid during the call only.
  template <class Visit>
  void forEach(Visit&& visit) {
    if (fd_ < 0) return;
    constexpr size_t kRecords = 1365;  // about 1 MB per read
    std::vector<index_record_t> buffer(kRecords);
    char* bytes = reinterpret_cast<char*>(buffer.data());
    const size_t room = kRecords * sizeof(index_record_t);
    uint64_t n = 0;
    size_t have = 0;
    if (lseek(fd_, 0, SEEK_SET) != 0) return;
    while (n < count_) {
      ssize_t got = read(fd_, bytes + have, room - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
      size_t whole = have / sizeof(index_record_t);
      for (size_t i = 0; i < whole && n < count_; ++i, ++n) visit(n, buffer[i]);
      size_t rest = have - whole * sizeof(index_record_t);
      if (rest) memmove(bytes, bytes + whole * sizeof(index_record_t), rest);
      have = rest;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    count_ = 0;
  }

 private:
  int fd_ = -1;
  uint64_t count_ = 0;
};
