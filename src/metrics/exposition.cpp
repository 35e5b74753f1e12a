// exposition.cpp: the Prometheus text exposition format 0.0.4.
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

// The first character of a name may not be a digit; later ones may.
bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// Length of the valid UTF-8 sequence at text[at], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not).
size_t utf8SequenceLength(const std::string& text, size_t at) {
  // Bytes are read unsigned so that the range comparisons below work on values above 0x7F.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(at);
  if (c < 0x80) return 1;
  size_t length;
  unsigned int value;
  // Lead bytes 0xC0 and 0xC1 are excluded here, which rejects every overlong two-byte form. Bytes
  // from 0xF5 up and lone continuation bytes fall to the final else.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    value = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    value = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Example: E0 80 80 decodes to 0, below 0x800, so it is an overlong form and rejected.
  if (length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) return 0;
  if (length == 4 && (value < 0x10000 || value > 0x10FFFF)) return 0;
  return length;
}

}  // namespace

// Metric names may contain ':'; label names may not.
bool validMetricName(const std::string& name) {
  if (name.empty() || !(nameStart(name[0]) || name[0] == ':')) return false;
  for (char c : name) {
    if (!nameChar(c) && c != ':') return false;
  }
  return true;
}

bool validLabelName(const char* name) {
  // Label names starting with "__" are refused.
  if (!name || !nameStart(name[0]) || strncmp(name, "__", 2) == 0) return false;
  for (const char* c = name; *c; ++c) {
    if (!nameChar(*c)) return false;
  }
  return true;
}

std::string validUtf8(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    size_t length = utf8SequenceLength(bytes, at);
    // An invalid byte is replaced by the fixed replacement sequence and the scan resumes at the
    // next byte. "a", 0xFF, "b" becomes a, the replacement, b.
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      ++at;
    } else {
      text.append(bytes, at, length);
      at += length;
    }
  }
  return text;
}

std::string escapeLabelValue(const std::string& value) {
  std::string text;
  // Escaping runs after UTF-8 repair, so the replacement sequence passes through unchanged.
  for (char c : validUtf8(value)) {
    if (c == '\\') text += "\\\\";
    else if (c == '"') text += "\\\"";
    else if (c == '\n') text += "\\n";
    else text += c;
  }
  return text;
}

std::string escapeHelp(const std::string& help) {
  std::string text;
  for (char c : validUtf8(help)) {
    if (c == '\\') text += "\\\\";
    else if (c == '\n') text += "\\n";
    else text += c;
  }
  return text;
}

// NaN and infinities get the spellings the text format uses. Other values get the shortest form
// to_chars gives.
std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return "NaN";
  return std::string(text, end);
}

Exposition::Family* Exposition::find(const std::string& name) {
  for (Family& family : families_) {
    if (family.name == name) return &family;
  }
  return nullptr;
}

void Exposition::family(const std::string& name, Type type, const std::string& help) {
  // An invalid or already declared name is ignored, so the first help and type given for a family
  // stand.
  if (!validMetricName(name) || find(name)) return;
  families_.push_back(Family{name, type, help, {}, {}});
}

// A sample is dropped silently when its family is undeclared or any label name is invalid. It is
// also dropped when the same labels in the same order were already sampled, so the first value
// wins.
void Exposition::sample(const std::string& name, const std::vector<metric_label_t>& labels, double value) {
  Family* family = find(name);
  if (!family) return;
  std::string series;
  for (const metric_label_t& label : labels) {
    if (!validLabelName(label.name)) return;
    series += series.empty() ? "{" : ",";
    series += std::string(label.name) + "=\"" + escapeLabelValue(label.value) + "\"";
  }
  if (!series.empty()) series += "}";
  for (const std::string& known : family->seriesKeys) {
    if (known == series) return;
  }
  family->seriesKeys.push_back(series);
  family->lines.push_back(name + series + " " + formatSampleValue(value) + "\n");
}

std::string Exposition::text() const {
  std::string text;
  for (const Family& family : families_) {
    // A family with no samples writes nothing, not even HELP and TYPE.
    if (family.lines.empty()) continue;
    text += "# HELP " + family.name + " " + escapeHelp(family.help) + "\n";
    // Every type other than Counter is written as gauge.
    text += "# TYPE " + family.name + (family.type == Type::Counter ? " counter" : " gauge") + "\n";
    for (const std::string& line : family.lines) text += line;
  }
  return text;
}
