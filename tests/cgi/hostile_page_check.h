// hostile_page_check.h: checks that a page stayed well-formed HTML and that
// hostile texts placed in it show as text, never as markup.
//
// The check is a tag-balance walk, not a full HTML parser: comments and the
// raw text of <script> and <style> are skipped, void elements need no end
// tag, and the elements whose end tag HTML lets out (p, li, tr, td, ...)
// are closed implicitly by a sibling or their parent's end tag.
#pragma once
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace hostile {

// Texts that turn into markup or script when written into a page unescaped.
inline const std::string kScript = "<script>alert(1)</script>";
inline const std::string kAttributeBreak = "\"'><img onerror=alert(2)>";
inline const std::string kScriptShown = "&lt;script&gt;alert(1)&lt;/script&gt;";
inline const std::string kAttributeBreakShown = "&quot;&#39;&gt;&lt;img onerror=alert(2)&gt;";

inline std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "" when the page is balanced and ends with </html>; else the first problem
// with the place it was found.
inline std::string htmlProblem(const std::string& page) {
  static const std::set<std::string> kVoid = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                              "link", "meta", "source", "track", "wbr"};
  static const std::set<std::string> kOptionalEnd = {"p",     "li",    "dt",    "dd",    "option", "tr", "td",
                                                     "th",    "thead", "tbody", "tfoot", "colgroup"};
  std::vector<std::string> open;
  auto at = [&](size_t pos) { return " at byte " + std::to_string(pos) + ": " + page.substr(pos, 60); };
  auto closeOptional = [&](const std::set<std::string>& which) {
    while (!open.empty() && which.count(open.back())) open.pop_back();
  };
  size_t pos = 0;
  while ((pos = page.find('<', pos)) != std::string::npos) {
    if (page.compare(pos, 4, "<!--") == 0) {
      size_t end = page.find("-->", pos + 4);
      if (end == std::string::npos) return "unterminated comment" + at(pos);
      pos = end + 3;
      continue;
    }
    bool closing = pos + 1 < page.size() && page[pos + 1] == '/';
    size_t nameStart = pos + (closing ? 2 : 1);
    if (page.compare(pos, 2, "<!") == 0 || page.compare(pos, 2, "<?") == 0) {
      size_t end = page.find('>', pos);
      if (end == std::string::npos) return "unterminated declaration" + at(pos);
      pos = end + 1;
      continue;
    }
    if (nameStart >= page.size() || !std::isalpha(static_cast<unsigned char>(page[nameStart]))) {
      ++pos;  // a lone "<" is text to a browser; escaping leaves none, but it is not a tag
      continue;
    }
    size_t nameEnd = nameStart;
    while (nameEnd < page.size() && (std::isalnum(static_cast<unsigned char>(page[nameEnd])) || page[nameEnd] == '-'))
      ++nameEnd;
    std::string name = lowerCase(page.substr(nameStart, nameEnd - nameStart));
    // The rest of the tag, with quoted attribute values that may hold ">".
    size_t p = nameEnd;
    char quote = 0;
    for (; p < page.size(); ++p) {
      char c = page[p];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (p >= page.size()) return "unterminated tag <" + name + at(pos);
    bool selfClosing = page[p - 1] == '/';
    size_t after = p + 1;
    if (closing) {
      if (kVoid.count(name)) {
        pos = after;
        continue;
      }
      while (!open.empty() && open.back() != name && kOptionalEnd.count(open.back())) open.pop_back();
      if (open.empty() || open.back() != name)
        return "</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">") + at(pos);
      open.pop_back();
      pos = after;
      continue;
    }
    if (name == "script" || name == "style") {
      size_t end = lowerCase(page.substr(after)).find("</" + name);
      if (end == std::string::npos) return "unterminated <" + name + ">" + at(pos);
      pos = after + end;  // the end tag is read as a closing tag
      open.push_back(name);
      continue;
    }
    if (name == "li") closeOptional({"li", "p"});
    if (name == "p") closeOptional({"p"});
    if (name == "option") closeOptional({"option"});
    if (name == "td" || name == "th") closeOptional({"td", "th", "p"});
    if (name == "tr") closeOptional({"td", "th", "tr", "p"});
    if (name == "tbody" || name == "thead" || name == "tfoot") closeOptional({"td", "th", "tr", "thead", "tbody"});
    if (!kVoid.count(name) && !selfClosing) open.push_back(name);
    pos = after;
  }
  closeOptional({"p", "li", "dt", "dd", "option", "tr", "td", "th", "thead", "tbody", "tfoot", "colgroup"});
  if (!open.empty()) {
    std::string names;
    for (const auto& n : open) names += "<" + n + ">";
    return "left open: " + names;
  }
  size_t end = page.find_last_not_of(" \t\r\n");
  if (end == std::string::npos || lowerCase(page.substr(0, end + 1)).rfind("</html>") != end + 1 - 7)
    return "page does not end with </html>";
  return "";
}

// "" when no hostile text reached the page as markup; else what did.
inline std::string rawMarkupProblem(const std::string& page) {
  for (const char* raw : {"<script>alert", "<img onerror", "alert(1)</script>", "\"'><img"}) {
    if (page.find(raw) != std::string::npos) return std::string("raw '") + raw + "' in the page";
  }
  return "";
}

}  // namespace hostile
