// template.cpp: template files, parsed once per process and kept.
#include "toolkit/template.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host/files.h"
#include "host/paths.h"
#include "pages/page.h"

namespace {

struct ParsedTemplate {
  std::unordered_map<std::string, std::string> sections;
};

// Parsed templates by stream; a stream's template is parsed at its first use.
using TemplatePtr = std::shared_ptr<const ParsedTemplate>;
std::map<FILE*, TemplatePtr>& parsedByStream() {
  static std::map<FILE*, TemplatePtr> parsed;
  return parsed;
}
// Parsed templates by host path, so a second open of the same file (the
// inner home page of "stop" and "restart") does not parse it again.
std::map<std::string, TemplatePtr>& parsedByPath() {
  static std::map<std::string, TemplatePtr> parsed;
  return parsed;
}

ParsedTemplate parseTemplate(FILE* f) {
  ParsedTemplate t;
  std::string text;
  char buf[65536];
  size_t n;
  rewind(f);
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::string* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t next = eol == std::string::npos ? text.size() : eol + 1;
    std::string_view line(text.data() + pos, next - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.size() > 4 && bare.substr(0, 2) == "[[" && bare.substr(bare.size() - 2) == "]]") {
      current = &t.sections[std::string(bare.substr(2, bare.size() - 4))];
      current->clear();
    } else if (current) {
      current->append(line);
    }
    pos = next;
  }
  return t;
}

const ParsedTemplate* templateOf(FILE* tpl) {
  if (!tpl) return nullptr;
  auto& byStream = parsedByStream();
  auto it = byStream.find(tpl);
  if (it != byStream.end()) return it->second.get();
  // A stream the template services did not open: parse it now.
  auto parsed = std::make_shared<const ParsedTemplate>(parseTemplate(tpl));
  byStream[tpl] = parsed;
  return parsed.get();
}

bool templateTrace() {
  const char* v = getenv("NV_TRACE");
  return v && strcmp(v, "1") == 0;
}

bool transfer(FILE* tpl, const char* section, FILE* out, int count, const replacement_t* reps, bool escape) {
  const ParsedTemplate* t = templateOf(tpl);
  if (!t || !section || !out) return false;
  if (templateTrace()) fprintf(out, "<!-- nv_TransferSection %s -->\n", htmlEscape(section).c_str());
  auto it = t->sections.find(section);
  if (it == t->sections.end()) return false;
  const std::string& text = it->second;
  if (count <= 0 || !reps) {
    fwrite(text.data(), 1, text.size(), out);
    return true;
  }
  std::string result;
  result.reserve(text.size() + 256);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t dollar = text.find('$', pos);
    if (dollar == std::string::npos) {
      result.append(text, pos, std::string::npos);
      break;
    }
    result.append(text, pos, dollar - pos);
    bool replaced = false;
    for (int i = 0; i < count; ++i) {
      const char* key = reps[i].key;
      size_t keyLength = key ? strlen(key) : 0;
      if (keyLength && text.compare(dollar, keyLength, key) == 0) {
        const char* value = reps[i].value ? reps[i].value : "";
        if (escape) {
          appendHtmlEscaped(result, value);
        } else {
          result += value;
        }
        pos = dollar + keyLength;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      result += '$';
      pos = dollar + 1;
    }
  }
  fwrite(result.data(), 1, result.size(), out);
  return true;
}

}  // namespace

FILE* nv_FileOpen(const char* gatewayPath, const char* mode) {
  if (!gatewayPath || !*gatewayPath) return nullptr;
  FILE* f = gwFopen(gatewayPath, mode && strchr(mode, 'b') ? mode : "rb");
  if (!f) return nullptr;
  std::string key = hostPath(gatewayPath);
  auto& byPath = parsedByPath();
  auto it = byPath.find(key);
  if (it == byPath.end()) it = byPath.emplace(key, std::make_shared<const ParsedTemplate>(parseTemplate(f))).first;
  // A stream number can be reused after fclose: always take the current file.
  parsedByStream()[f] = it->second;
  return f;
}

bool nv_TransferSection(FILE* tpl, const char* section, FILE* out) {
  return transfer(tpl, section, out, 0, nullptr, true);
}

bool nv_TransferSection_r(FILE* tpl, const char* section, FILE* out, int count, const replacement_t* reps) {
  return transfer(tpl, section, out, count, reps, true);
}

bool nv_TransferSection_r_unescaped(FILE* tpl, const char* section, FILE* out, int count,
                                    const replacement_t* reps) {
  return transfer(tpl, section, out, count, reps, false);
}
