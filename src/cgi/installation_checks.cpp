// installation_checks.cpp: what is checked before a request is read: the
// installation's configuration file and the host name the request was sent
// to.
#include "cgi/installation_checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/settings_file.h"
#include "html/page.h"

namespace {

// Starts a refusal page with the status, an HTML type and no-store, so no cache keeps the refusal,
// and then the document head. Callers append the message and close the body and html.
void writeRefusalHead(const char* status, const char* title) {
  pagef(stdout,
        "Status: %s\r\nContent-type: text/html\r\nCache-Control: no-store\r\n\r\n"
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%s</title></head><body>\n",
        status, title);
}

// Only ASCII letters are lowered; other bytes pass unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host of a Host header: without its port and a trailing dot, in lower case.
std::string hostOnly(std::string_view host) {
  // A bracketed IPv6 literal keeps its brackets and loses what follows ']', port included:
  // "[::1]:8080" gives "[::1]". Without a ']' the whole text is kept.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return lowered(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  // Everything from the first ':' goes, then one trailing dot: "Example.COM.:80" gives
  // "example.com".
  size_t colon = host.find(':');
  if (colon != std::string_view::npos) host = host.substr(0, colon);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return lowered(host);
}

}  // namespace

// Returns true without writing when the file applies. Otherwise it writes a 500 page naming the
// file, and the line when it is positive. It flushes so the page goes out before the caller stops.
bool checkSettingsFile() {
  SettingsFileProblem problem;
  if (applySettingsFile(&problem)) return true;
  writeRefusalHead("500 Internal Server Error", "Configuration file");
  if (problem.line > 0) {
    pagef(stdout, "<p class=\"failed\">The console's configuration file %s, line %d: %s.</p>\n",
          problem.file.c_str(), problem.line, problem.what.c_str());
  } else {
    pagef(stdout, "<p class=\"failed\">The console's configuration file %s: %s.</p>\n", problem.file.c_str(),
          problem.what.c_str());
  }
  pagef(stdout,
        "<p>Nothing was done. Correct the file (lines of the form NAME = value, or a drive letter such as "
        "d: = /srv/gateway/d) and load the page again.</p>\n</body></html>\n");
  fflush(stdout);
  return false;
}

bool hostNameAnswered(const char* hostHeader, const char* configuredNames) {
  if (configuredNames == nullptr) return true;  // no list: the web server decides
  if (hostHeader == nullptr || *hostHeader == '\0') return true;  // not a browser's request
  std::string host = hostOnly(hostHeader);
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return true;
  std::string_view names = configuredNames;
  size_t pos = 0;
  // Names are split on blanks, commas and tabs, and empty pieces are skipped. Each name goes
  // through hostOnly, so "Gateway.local:443" in the list matches a Host header of "gateway.local".
  while (pos < names.size()) {
    while (pos < names.size() && (names[pos] == ' ' || names[pos] == ',' || names[pos] == '\t')) ++pos;
    size_t end = pos;
    while (end < names.size() && names[end] != ' ' && names[end] != ',' && names[end] != '\t') ++end;
    if (end > pos && hostOnly(names.substr(pos, end - pos)) == host) return true;
    pos = end;
  }
  return false;
}

// Reads the live environment, so a QX_HOST_NAMES given in the configuration file counts only once
// checkSettingsFile has applied it.
bool checkHostName() {
  const char* host = getenv("HTTP_HOST");
  const char* names = getenv("QX_HOST_NAMES");
  if (hostNameAnswered(host, names)) return true;
  writeRefusalHead("403 Forbidden", "Request refused");
  pagef(stdout,
        "<p>Request refused: this console answers only the host names 127.0.0.1, localhost, [::1] and those "
        "of QX_HOST_NAMES (%s), not %s. Nothing was done.</p>\n</body></html>\n",
        names, host);
  fflush(stdout);
  return false;
}
