// config.cpp: the sectioned configuration reader.
#include "toolkit/config.h"

#include <cstdio>
#include <string_view>

#include "host/files.h"

namespace {

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Drops blanks at both ends, including the '\r' of a CRLF line; a line of only blanks gives an
// empty view, so it is skipped like a blank line.
bool KeyValueHandling::Open(const char* gatewayPath) {
  // Close runs first, so a missing file or a null or empty path leaves no sections behind; any
  // file that opens returns true, even one with no sections.
  Close();
  FILE* f = gatewayPath && *gatewayPath ? gwFopen(gatewayPath, "rb") : nullptr;
  if (!f) return false;
  std::string line;
  char buf[4096];
  bool firstLine = true;
  // Each raw line, without its '\n', comes through here; only the very first line is checked for a
  // byte order mark.
  auto takeLine = [this, &firstLine](std::string_view raw) {
    // A UTF-8 byte order mark (editors on Windows write one) is not text.
    if (firstLine && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
    firstLine = false;
    std::string_view text = trim(raw);
    if (text.empty() || text[0] == ';' || text[0] == '#') return;
    if (text[0] == '[') {
      // The last ']' ends the name, so "[a]b]" names section "a]b"; a '[' line with no later ']'
      // is tried as an item instead.
      size_t close = text.rfind(']');
      if (close != std::string_view::npos && close > 0) {
        sections_.push_back(Section{std::string(text.substr(1, close - 1)), {}});
        return;
      }
    }
    size_t eq = text.find('=');
    // A line without '=' is dropped.
    if (eq == std::string_view::npos || sections_.empty()) return;
    sections_.back().items.push_back(
        Item{std::string(trim(text.substr(0, eq))), std::string(trim(text.substr(eq + 1)))});
  };
  // Whole lines are taken straight from the buffer; only a line split
  // between two reads is gathered in `line`.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    std::string_view chunk(buf, n);
    for (size_t eol; (eol = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(eol + 1)) {
      if (line.empty()) {
        takeLine(chunk.substr(0, eol));
      } else {
        line.append(chunk.substr(0, eol));
        takeLine(line);
        line.clear();
      }
    }
    // What follows the last '\n' of this read is kept and completed by the next read; an
    // unterminated final line is taken after the loop.
    line.append(chunk);
  }
  if (!line.empty()) takeLine(line);
  fclose(f);
  return true;
}

void KeyValueHandling::Close() {
  sections_.clear();
  section_ = 0;
  item_ = 0;
}

const char* KeyValueHandling::sectionName() const {
  return sectionValid() ? sections_[static_cast<size_t>(section_)].name.c_str() : "";
}

int KeyValueHandling::itemCount() const {
  return sectionValid() ? static_cast<int>(sections_[static_cast<size_t>(section_)].items.size()) : 0;
}

const char* KeyValueHandling::itemName() const {
  return itemValid() ? sections_[static_cast<size_t>(section_)].items[static_cast<size_t>(item_)].name.c_str()
                     : "";
}

const char* KeyValueHandling::itemValue() const {
  return itemValid() ? sections_[static_cast<size_t>(section_)].items[static_cast<size_t>(item_)].value.c_str()
                     : "";
}

bool KeyValueHandling::nextSection() {
  // The counter stops at the count, so calls past the end keep returning false without growing
  // further.
  if (section_ < sectionCount()) ++section_;
  item_ = 0;
  return sectionValid();
}

bool KeyValueHandling::nextItem() {
  if (item_ < itemCount()) ++item_;
  return itemValid();
}
