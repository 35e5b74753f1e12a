// exposition.h: the Prometheus text exposition format 0.0.4, written in one
// place: metric and label names, escaping, number text, one HELP and TYPE
// per family, no time stamps.
#pragma once
#include <string>
#include <utility>
#include <vector>

// The media type of the format, for the Content-Type header.
constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

struct metric_label_t {
  const char* name;   // [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__"
  std::string value;  // any bytes: made valid UTF-8 and escaped when written
};

// Gathers the families of one scrape and writes them in the order they were
// first declared. A family without samples is left out; a second sample with
// the same labels as an earlier one of its family is dropped (a
// configuration that names a section twice would otherwise make the whole
// scrape invalid). Declaring a family again adds to the first declaration.
class Exposition {
 public:
  enum class Type { Gauge, Counter };

  void family(const std::string& name, Type type, const std::string& help);
  // A sample of the family declared last under this name; ignored when the
  // family was never declared or a name is not a valid metric or label name.
  void sample(const std::string& name, const std::vector<metric_label_t>& labels, double value);
  void sample(const std::string& name, double value) { sample(name, {}, value); }

  std::string text() const;

 private:
  struct Family {
    std::string name;
    Type type;
    std::string help;
    std::vector<std::string> seriesKeys;  // "{...}" of each sample, for duplicates
    std::vector<std::string> lines;
  };
  Family* find(const std::string& name);
  std::vector<Family> families_;
};

// The pieces, for tests and for callers that write a line by hand.
bool validMetricName(const std::string& name);
bool validLabelName(const char* name);
// Invalid UTF-8 sequences become U+FFFD, so that a configuration written in
// another character set still gives a scrape the server accepts.
std::string validUtf8(const std::string& bytes);
std::string escapeLabelValue(const std::string& value);  // \\, \", \n
std::string escapeHelp(const std::string& help);         // \\, \n
// Shortest text that reads back as the same double; "NaN", "+Inf", "-Inf".
std::string formatSampleValue(double value);
