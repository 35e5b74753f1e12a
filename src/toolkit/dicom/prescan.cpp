// prescan.cpp: the bounds walk over a DICOM element stream (see prescan.h).
#include "toolkit/dicom/prescan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <vector>

namespace qxdicom {

namespace {

// Random access to the file's bytes through one window, so that walking
// many small elements costs few reads and skipping a bulk value costs none.
class Source {
 public:
  Source(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit Source(int fd) : fd_(fd) {
    struct stat st;
    size_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    window_.resize(64 * 1024);
  }
  uint64_t size() const { return size_; }
  // Copies up to n bytes at offset into out; how many (0 at the end).
  size_t read(uint64_t offset, size_t n, uint8_t* out) {
    if (offset >= size_) return 0;
    if (n > size_ - offset) n = static_cast<size_t>(size_ - offset);
    if (data_) {
      memcpy(out, data_ + offset, n);
      return n;
    }
    ssize_t got = pread(fd_, out, n, static_cast<off_t>(offset));
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  // Copies n bytes (n <= 64) at offset into out; false past the end.
  bool get(uint64_t offset, size_t n, uint8_t* out) {
    if (offset > size_ || n > size_ - offset) return false;
    if (data_) {
      memcpy(out, data_ + offset, n);
      return true;
    }
    if (offset < windowStart_ || offset + n > windowStart_ + windowLength_) {
      ssize_t got = pread(fd_, window_.data(), window_.size(), static_cast<off_t>(offset));
      if (got < static_cast<ssize_t>(n)) return false;
      windowStart_ = offset;
      windowLength_ = static_cast<uint64_t>(got);
    }
    memcpy(out, window_.data() + (offset - windowStart_), n);
    return true;
  }

 private:
  const uint8_t* data_ = nullptr;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<uint8_t> window_;
  uint64_t windowStart_ = 0, windowLength_ = 0;
};

constexpr uint32_t kUndefined = 0xFFFFFFFFu;

enum class Encoding { ImplicitLittle, ExplicitLittle, ExplicitBig };

uint16_t u16(const uint8_t* p, bool big) { return big ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]); }
uint32_t u32(const uint8_t* p, bool big) {
  return big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
             : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool isUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }

// VRs whose length takes 4 bytes after 2 reserved ones in explicit encodings.
bool longFormVr(const uint8_t* vr) {
  static const char* const kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
  for (const char* v : kLong)
    if (vr[0] == v[0] && vr[1] == v[1]) return true;
  return false;
}

// One level of the walk: the data set, an item's contents, or a sequence
// (whose children are items, or fragments of encapsulated pixel data).
struct Frame {
  uint64_t end;  // for a defined length
  bool undefinedLength;
  bool sequence;
  bool fragments;
  Encoding encoding;
};

class Walk {
 public:
  Walk(Source& source, const PrescanLimits& limits, std::vector<LongValue>* longValues = nullptr)
      : in_(source), limits_(limits), longValues_(longValues) {}

  std::string run() {
    uint64_t pos = 0;
    uint8_t b[16];
    if (in_.get(128, 4, b) && memcmp(b, "DICM", 4) == 0) pos = 132;
    std::string syntax;
    if (!metaHeader(&pos, &syntax)) return why_;
    Encoding encoding = Encoding::ExplicitLittle;
    if (syntax == "1.2.840.10008.1.2") {
      encoding = Encoding::ImplicitLittle;
    } else if (syntax == "1.2.840.10008.1.2.2") {
      encoding = Encoding::ExplicitBig;
    } else if (syntax == "1.2.840.10008.1.2.1.99") {
      return deflated(pos);
    } else if (syntax.empty()) {
      // No meta header: explicit when a VR follows the first tag.
      if (in_.get(pos, 6, b) && !(isUpper(b[4]) && isUpper(b[5]))) encoding = Encoding::ImplicitLittle;
    }
    stack_.push_back({in_.size(), false, false, false, encoding});
    walk(pos);
    return why_;
  }

 private:
  // A deflated data set is inflated (at most kMaxInflated bytes, else it
  // is refused) and walked as explicit little endian.
  std::string deflated(uint64_t pos) {
    constexpr size_t kMaxInflated = 64u << 20;
    std::vector<uint8_t> inflated;
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return "";
    std::vector<uint8_t> in(64 * 1024), out(64 * 1024);
    int status = Z_OK;
    while (status == Z_OK) {
      if (z.avail_in == 0) {
        size_t n = in_.read(pos, in.size(), in.data());
        if (n == 0) break;
        pos += n;
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      size_t made = out.size() - z.avail_out;
      if (inflated.size() + made > kMaxInflated) {
        inflateEnd(&z);
        return "its deflated data set is larger than " + std::to_string(kMaxInflated >> 20) + " MB";
      }
      inflated.insert(inflated.end(), out.begin(), out.begin() + static_cast<long>(made));
      if (status == Z_BUF_ERROR && z.avail_in != 0) break;
      if (status == Z_BUF_ERROR) status = Z_OK;  // more input needed
    }
    inflateEnd(&z);
    Source plain(inflated.data(), inflated.size());
    Walk inner(plain, limits_, nullptr);
    inner.elements_ = elements_;
    inner.header_ = header_;
    inner.stack_.push_back({plain.size(), false, false, false, Encoding::ExplicitLittle});
    inner.walk(0);
    return inner.why_;
  }

  bool count(uint64_t headerBytes) {
    ++elements_;
    header_ += headerBytes;
    if (elements_ > limits_.maxElements) {
      why_ = "it holds more than " + std::to_string(limits_.maxElements) + " elements and items";
      return false;
    }
    if (header_ > limits_.maxHeaderBytes) {
      why_ = "its header is larger than " + std::to_string(limits_.maxHeaderBytes >> 20) + " MB";
      return false;
    }
    return true;
  }

  // The meta header (group 0002, always explicit little endian) and its
  // transfer syntax; false when a bound was passed.
  bool metaHeader(uint64_t* pos, std::string* syntax) {
    uint8_t b[16];
    while (in_.get(*pos, 8, b) && u16(b, false) == 0x0002) {
      uint16_t element = u16(b + 2, false);
      uint64_t length, header;
      if (longFormVr(b + 4)) {
        if (!in_.get(*pos + 8, 4, b + 8)) return true;
        length = u32(b + 8, false);
        header = 12;
      } else {
        length = u16(b + 6, false);
        header = 8;
      }
      if (length == kUndefined) return true;  // broken: left to DCMTK
      if (!count(header + (length <= kPrescanLoadedValue ? length : 0))) return false;
      if (element == 0x0010 && length <= 64) {
        uint8_t text[64];
        if (in_.get(*pos + header, static_cast<size_t>(length), text)) {
          syntax->assign(reinterpret_cast<char*>(text), static_cast<size_t>(length));
          while (!syntax->empty() && (syntax->back() == '\0' || syntax->back() == ' ')) syntax->pop_back();
        }
      }
      *pos += header + length;
    }
    return true;
  }

  bool push(const Frame& frame) {
    if (frame.sequence && ++depth_ > limits_.maxDepth) {
      why_ = "its sequences nest deeper than " + std::to_string(limits_.maxDepth) + " levels";
      return false;
    }
    stack_.push_back(frame);
    return true;
  }
  void pop() {
    if (stack_.back().sequence) --depth_;
    stack_.pop_back();
  }

  void walk(uint64_t pos) {
    uint8_t b[16];
    while (!stack_.empty()) {
      const Frame top = stack_.back();
      if (!top.undefinedLength && pos >= top.end) {
        pop();
        continue;
      }
      if (!in_.get(pos, 8, b)) return;  // the end of the file, or cut short: DCMTK decides
      const bool big = top.encoding == Encoding::ExplicitBig;
      const uint16_t group = u16(b, big), element = u16(b + 2, big);
      const bool delimiterGroup = group == 0xFFFE;
      if (top.sequence) {
        // Items, until the sequence's end or its delimiter.
        uint32_t length = u32(b + 4, big);
        pos += 8;
        if (!count(8)) return;
        if (delimiterGroup && element == 0xE0DD) {
          if (top.undefinedLength) pop();
          continue;
        }
        if (!delimiterGroup || element != 0xE000) return;  // not an item: a broken stream
        if (top.fragments) {
          if (length == kUndefined) return;
          pos += length;
          continue;
        }
        if (!push({length == kUndefined ? 0 : pos + length, length == kUndefined, false, false, top.encoding})) return;
        continue;
      }
      if (delimiterGroup) {
        // An item's end; a sequence delimiter here ends the item as well.
        if (element == 0xE00D) pos += 8;
        if (!count(8)) return;
        if (stack_.size() == 1) return;  // a delimiter in the data set itself: broken
        pop();
        continue;
      }
      uint32_t length;
      uint64_t header;
      bool sq = false, un = false;
      if (top.encoding == Encoding::ImplicitLittle) {
        length = u32(b + 4, false);
        header = 8;
      } else {
        if (!isUpper(b[4]) || !isUpper(b[5])) return;  // no VR: a broken stream
        sq = b[4] == 'S' && b[5] == 'Q';
        un = b[4] == 'U' && b[5] == 'N';
        if (longFormVr(b + 4)) {
          if (!in_.get(pos + 8, 4, b + 8)) return;
          length = u32(b + 8, big);
          header = 12;
        } else {
          length = u16(b + 6, big);
          header = 8;
        }
      }
      pos += header;
      if (length == kUndefined) {
        if (!count(header)) return;
        const bool pixels = group == 0x7FE0 && element == 0x0010 && !sq;
        // An undefined-length UN is read as an implicit little endian sequence.
        Encoding inner = un ? Encoding::ImplicitLittle : top.encoding;
        if (!push({0, true, true, pixels, inner})) return;
        continue;
      }
      // A defined-length value that starts with an item may be read as a
      // sequence (SQ, and DCMTK's guess for implicit and UN values): walked
      // as one, so that nesting hidden there is counted too.
      bool itemFollows = false;
      if (!sq && length >= 8 && (top.encoding == Encoding::ImplicitLittle || un) && in_.get(pos, 4, b)) {
        itemFollows = u16(b, false) == 0xFFFE && u16(b + 2, false) == 0xE000;
      }
      if (sq || itemFollows) {
        if (!count(header)) return;
        Encoding inner = un ? Encoding::ImplicitLittle : top.encoding;
        if (!push({pos + length, false, true, false, inner})) return;
        continue;
      }
      if (!count(header + (length <= kPrescanLoadedValue ? length : 0))) return;
      if (longValues_ && length > kPrescanLoadedValue) longValues_->push_back({group, element, length, pos});
      pos += length;
    }
  }

  Source& in_;
  const PrescanLimits limits_;
  std::vector<LongValue>* longValues_;
  std::vector<Frame> stack_;
  int depth_ = 0;
  uint64_t elements_ = 0, header_ = 0;
  std::string why_;
};

}  // namespace

std::string prescanBytes(const uint8_t* data, size_t size, const PrescanLimits& limits) {
  Source source(data, size);
  return Walk(source, limits).run();
}

std::string prescanFile(const char* hostPath, const PrescanLimits& limits) {
  return prescanFile(hostPath, limits, nullptr);
}

std::string prescanFile(const char* hostPath, const PrescanLimits& limits, std::vector<LongValue>* longValues) {
  int fd = open(hostPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";  // DCMTK reports what is wrong with it
  Source source(fd);
  std::string why = Walk(source, limits, longValues).run();
  close(fd);
  return why;
}

}  // namespace qxdicom
