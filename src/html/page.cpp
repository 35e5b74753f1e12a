// page.cpp: the page writer; escaping is the default for every value.
#include "html/page.h"

#include <cstdint>
#include <cstring>

// Escapes the five characters that can end text or an attribute value in either quote style; every
// other byte, including non-ASCII, is copied unchanged.
void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  // The extra 16 bytes are only a guess for escapes; more escapes just grow the string.
  out.reserve(text.size() + 16);
  appendHtmlEscaped(out, text);
  return out;
}

// Bytes other than letters, digits and - _ . ~ become %XY in upper-case hex: a space gives "%20",
// UTF-8 "é" gives "%C3%A9"; a space never becomes '+'.
std::string urlEncode(std::string_view value) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Names are appended unencoded; only values pass through urlEncode. {{"a","x y"},{"b","1"}} gives
// "qxportal.exe?a=x%20y&b=1".
std::string programLink(std::initializer_list<std::pair<const char*, std::string_view>> query) {
  std::string link = "qxportal.exe";
  char sep = '?';
  for (const auto& [name, value] : query) {
    link += sep;
    link += name;
    link += '=';
    link += urlEncode(value);
    sep = '&';
  }
  return link;
}

void pageWriteHtml(FILE* page, std::string_view html) {
  fwrite(html.data(), 1, html.size(), page);
}

namespace {

// Formats one conversion directive (e.g. "%-8.3f") with one argument taken from
// args, appending the result to out.
void formatOne(std::string& out, const std::string& directive, char conv, int lengthMod, va_list& args) {
  // Non-string conversions go through this fixed 512-byte buffer; longer output is cut to what
  // fit.
  char buf[512];
  int n = 0;
  switch (conv) {
    case 'd': case 'i':
      // lengthMod picks the va_arg type: 1 for l, 2 for ll, 3 for z or t; h and hh leave 0 and
      // read int, as default promotion passes them.
      if (lengthMod == 2) n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, long long));
      else if (lengthMod == 1) n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, long));
      else if (lengthMod == 3) n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, ptrdiff_t));
      else n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, int));
      break;
    case 'u': case 'x': case 'X': case 'o':
      if (lengthMod == 2) n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, unsigned long long));
      else if (lengthMod == 1) n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, unsigned long));
      else if (lengthMod == 3) n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, size_t));
      else n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, unsigned int));
      break;
    // %c is escaped too; its width and flags are ignored.
    case 'c': {
      char c = static_cast<char>(va_arg(args, int));
      appendHtmlEscaped(out, std::string_view(&c, 1));
      return;
    }
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
      n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, double));
      break;
    case 'p':
      n = snprintf(buf, sizeof buf, directive.c_str(), va_arg(args, void*));
      break;
    case 's': {
      const char* s = va_arg(args, const char*);
      if (s == nullptr) s = "(null)";
      // Width and precision apply to the text before escaping.
      std::string formatted;
      // Measured first, then formatted into exactly len bytes plus the terminator, so a %s has no
      // length limit, unlike the numeric buffer.
      int len = snprintf(nullptr, 0, directive.c_str(), s);
      if (len > 0) {
        formatted.resize(static_cast<size_t>(len) + 1);
        snprintf(formatted.data(), formatted.size(), directive.c_str(), s);
        formatted.resize(static_cast<size_t>(len));
      }
      appendHtmlEscaped(out, formatted);
      return;
    }
    // An unknown conversion is written as its directive text and consumes no argument.
    default:
      out += directive;
      return;
  }
  // snprintf returns the length it wanted, not what it wrote; clamping to 511 keeps the append
  // inside buf.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

// Rebuilds each directive and formats it alone through formatOne, so %s and %c can be escaped
// while literal text goes out unchanged; the piece is built in memory and written with one fwrite.
// va_copy leaves argsIn unconsumed for the caller.
void vpagef(FILE* page, const char* fmt, va_list argsIn) {
  va_list args;
  va_copy(args, argsIn);
  std::string out;
  for (const char* p = fmt; *p;) {
    if (*p != '%') {
      const char* start = p;
      while (*p && *p != '%') ++p;
      out.append(start, static_cast<size_t>(p - start));
      continue;
    }
    if (p[1] == '%') {
      out += '%';
      p += 2;
      continue;
    }
    std::string directive = "%";
    ++p;
    while (*p && strchr("-+ #0", *p)) directive += *p++;
    if (*p == '*') {
      // A '*' width is read as int and written into the directive as digits, so formatOne sees
      // "%8s" rather than "%*s".
      directive += std::to_string(va_arg(args, int));
      ++p;
    }
    while (*p >= '0' && *p <= '9') directive += *p++;
    if (*p == '.') {
      directive += *p++;
      if (*p == '*') {
        directive += std::to_string(va_arg(args, int));
        ++p;
      }
      while (*p >= '0' && *p <= '9') directive += *p++;
    }
    int lengthMod = 0;
    if (*p == 'l') {
      directive += *p++;
      lengthMod = 1;
      if (*p == 'l') {
        directive += *p++;
        lengthMod = 2;
      }
    } else if (*p == 'z' || *p == 't') {
      directive += *p++;
      lengthMod = 3;
    } else if (*p == 'h') {
      directive += *p++;
      if (*p == 'h') directive += *p++;
    }
    // A format ending inside a directive drops that directive.
    if (!*p) break;
    char conv = *p++;
    directive += conv;
    formatOne(out, directive, conv, lengthMod, args);
  }
  va_end(args);
  fwrite(out.data(), 1, out.size(), page);
}

void pagef(FILE* page, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vpagef(page, fmt, args);
  va_end(args);
}
