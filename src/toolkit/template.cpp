// template.cpp: template files, parsed once per process and kept.
#include "toolkit/template.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "host/files.h"
#include "html/page.h"

namespace {

// The file's text is read once and kept; each section is a range of it (a
// section's lines follow each other in the file), so the text is neither
// copied again nor reallocated while it is read: fewer fresh pages for a
// process that lives for one request.
//
// The text lives in pages mapped with MAP_POPULATE: the kernel provides them
// all in one call. Touching fresh pages one by one costs a page fault each,
// and on the virtual machines this runs on a fault costs more than reading
// the whole template; the home page touches every page of it.
class TemplateText {
 public:
  TemplateText() = default;
  ~TemplateText() {
    if (data_) munmap(data_, capacity_);
  }
  TemplateText(const TemplateText&) = delete;
  TemplateText& operator=(const TemplateText&) = delete;

  // Reads the file from its start; false when it cannot be read or holds
  // more than the room made (it grew while read: the caller tries again).
  bool read(int fd, size_t room) {
    capacity_ = room + 1;
    void* pages = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pages == MAP_FAILED) {
      data_ = nullptr;
      return false;
    }
    data_ = static_cast<char*>(pages);
    size_ = 0;
    while (size_ < capacity_) {
      ssize_t n = pread(fd, data_ + size_, capacity_ - size_, static_cast<off_t>(size_));
      if (n < 0) return false;
      if (n == 0) return true;
      size_ += static_cast<size_t>(n);
    }
    return false;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

struct ParsedTemplate {
  TemplateText text;
  std::unordered_map<std::string, std::string_view> sections;
};

// A template file's identity: the same file opened twice (the inner home
// page of "stop" and "restart") is parsed once. Keyed by what fstat gives,
// not by the stream pointer, which the C library reuses after fclose.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  long long modifiedNs;
  bool operator<(const FileIdentity& o) const {
    return std::tie(device, inode, size, modifiedNs) < std::tie(o.device, o.inode, o.size, o.modifiedNs);
  }
};

std::map<FileIdentity, std::unique_ptr<const ParsedTemplate>>& parsedTemplates() {
  static std::map<FileIdentity, std::unique_ptr<const ParsedTemplate>> parsed;
  return parsed;
}

std::unique_ptr<const ParsedTemplate> parseTemplate(FILE* f, off_t sizeHint) {
  auto t = std::make_unique<ParsedTemplate>();
  // A file that grows while it is read is read again with more room.
  size_t room = static_cast<size_t>(sizeHint > 0 ? sizeHint : 0) + 4096;
  for (int attempt = 0; !t->text.read(fileno(f), room); ++attempt) {
    if (attempt == 3) return t;  // unreadable: no sections
    t = std::make_unique<ParsedTemplate>();
    room *= 2;
  }
  std::string_view text = t->text.view();
  // A section runs from the line after its "[[NAME]]" line to the next such
  // line: only lines that start with "[[" are looked at more closely.
  std::string_view* current = nullptr;
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    if (text[pos] == '[' && text.compare(pos, 2, "[[") == 0) {
      std::string_view bare = text.substr(pos, next - pos);
      while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
      if (bare.size() > 4 && bare.substr(bare.size() - 2) == "]]") {
        if (current) *current = text.substr(start, pos - start);
        current = &t->sections[std::string(bare.substr(2, bare.size() - 4))];
        start = next;
      }
    }
    pos = next;
  }
  if (current) *current = text.substr(start);
  return t;
}

// The parsed template behind a stream, parsed at the first use of its file.
const ParsedTemplate* templateOf(FILE* tpl) {
  if (!tpl) return nullptr;
  struct stat st;
  if (fstat(fileno(tpl), &st) != 0) return nullptr;
  FileIdentity id{st.st_dev, st.st_ino, st.st_size,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  auto& parsed = parsedTemplates();
  auto it = parsed.find(id);
  if (it == parsed.end()) it = parsed.emplace(id, parseTemplate(tpl, st.st_size)).first;
  return it->second.get();
}

bool templateTrace() {
  const char* v = getenv("NV_TRACE");
  return v && strcmp(v, "1") == 0;
}

// The bytes a replacement key can start with. Every placeholder of the
// console's template starts with '$': then the scan is one memchr per
// placeholder instead of a look at every byte.
class KeyStarts {
 public:
  KeyStarts(const replacement_t* reps, int count) {
    for (int i = 0; i < count; ++i) {
      if (!reps[i].key || !reps[i].key[0]) continue;
      unsigned char c = static_cast<unsigned char>(reps[i].key[0]);
      if (!table_[c]) ++distinct_;
      table_[c] = true;
      only_ = static_cast<char>(c);
    }
  }
  // The position of the next byte at or after pos that may start a key, or
  // text.size().
  size_t find(std::string_view text, size_t pos) const {
    if (distinct_ == 0) return text.size();
    if (distinct_ == 1) {
      const void* hit = memchr(text.data() + pos, only_, text.size() - pos);
      return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data()) : text.size();
    }
    while (pos < text.size() && !table_[static_cast<unsigned char>(text[pos])]) ++pos;
    return pos;
  }

 private:
  bool table_[256] = {};
  int distinct_ = 0;
  char only_ = 0;
};

bool transfer(FILE* tpl, const char* section, FILE* out, int count, const replacement_t* reps, bool escape) {
  const ParsedTemplate* t = templateOf(tpl);
  if (!t || !section || !out) return false;
  // The trace comment is HTML: it goes into pages only, never into the
  // files written through the unescaped transfer (log configurations).
  if (escape && templateTrace()) fprintf(out, "<!-- nv_TransferSection %s -->\n", htmlEscape(section).c_str());
  auto it = t->sections.find(section);
  if (it == t->sections.end()) return false;
  std::string_view text = it->second;
  if (count <= 0 || !reps) {
    fwrite(text.data(), 1, text.size(), out);
    return true;
  }
  // One pass over the section: at each position the longest key that starts
  // there is replaced; the text of a value is never looked at again, so a
  // value holding a placeholder stays as it is.
  KeyStarts starts(reps, count);
  std::string value;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = starts.find(text, pos);
    fwrite(text.data() + pos, 1, at - pos, out);
    if (at == text.size()) break;
    const replacement_t* best = nullptr;
    size_t bestLength = 0;
    for (int i = 0; i < count; ++i) {
      const char* key = reps[i].key;
      size_t keyLength = key ? strlen(key) : 0;
      if (keyLength > bestLength && text.compare(at, keyLength, key) == 0) {
        best = &reps[i];
        bestLength = keyLength;
      }
    }
    if (!best) {
      fputc(text[at], out);
      pos = at + 1;
      continue;
    }
    const char* replacement = best->value ? best->value : "";
    value.clear();
    if (escape) appendHtmlEscaped(value, replacement);
    else value = replacement;
    fwrite(value.data(), 1, value.size(), out);
    pos = at + bestLength;
  }
  return true;
}

}  // namespace

void nv_ForgetTemplates() { parsedTemplates().clear(); }

FILE* nv_FileOpen(const char* gatewayPath, const char* mode) {
  if (!gatewayPath || !*gatewayPath) return nullptr;
  FILE* f = gwFopen(gatewayPath, mode && strchr(mode, 'b') ? mode : "rb");
  if (!f) return nullptr;
  templateOf(f);  // parsed now, or found parsed from an earlier open
  return f;
}

namespace {

SectionFilter sectionFilter = nullptr;

// A transfer into a page, through the section filter when one is set.
bool pageTransfer(FILE* tpl, const char* section, FILE* out, int count, const replacement_t* reps) {
  if (!sectionFilter || !out) return transfer(tpl, section, out, count, reps, true);
  char* text = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  if (!memory) return transfer(tpl, section, out, count, reps, true);
  bool found = transfer(tpl, section, memory, count, reps, true);
  fclose(memory);
  std::string filtered = sectionFilter(std::string(text, size));
  free(text);
  fwrite(filtered.data(), 1, filtered.size(), out);
  return found;
}

}  // namespace

void nv_SetSectionFilter(SectionFilter filter) { sectionFilter = filter; }

bool nv_TransferSection(FILE* tpl, const char* section, FILE* out) {
  return pageTransfer(tpl, section, out, 0, nullptr);
}

bool nv_TransferSection_r(FILE* tpl, const char* section, FILE* out, int count, const replacement_t* reps) {
  return pageTransfer(tpl, section, out, count, reps);
}

bool nv_TransferSection_r_unescaped(FILE* tpl, const char* section, FILE* out, int count,
                                    const replacement_t* reps) {
  return transfer(tpl, section, out, count, reps, false);
}
