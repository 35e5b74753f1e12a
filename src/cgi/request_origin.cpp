// request_origin.cpp: did this request come from the console's own pages?
//
// A browser sends what a page of another site asks for: an <img>, a link or
// an auto-submitted form on any site can send a GET or POST to the console,
// with the operator's credentials. Browsers say where such a request came
// from (Origin, Referer, Sec-Fetch-Site); a request whose origin is not the
// console's own must not change anything. Even the console's own origin acts
// only by POST from its own forms: a link or picture (GET) gets the
// confirmation page. Scripts and tools that send none of these headers go on
// where a browser could not have sent the request without them (loopback,
// HTTPS).
#include <cctype>
#include <string>
#include <string_view>

#include "cgi/request.h"

namespace {

// One origin: scheme, host (lower case, IPv6 with its brackets) and port.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits "host[:port]" ("[v6]:port" for IPv6); a missing port is the
// scheme's default. False when the text is no host and port.
bool splitAuthority(std::string_view authority, const std::string& scheme, Origin* out) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  if (!port.empty() && !allDigits(port)) return false;
  // "example.org." names the same host as "example.org".
  if (host.back() == '.') host.remove_suffix(1);
  out->scheme = scheme;
  out->host = lowered(host);
  out->port = port.empty() ? defaultPort(scheme) : std::string(port);
  // Leading zeros ("080") name the same port.
  while (out->port.size() > 1 && out->port.front() == '0') out->port.erase(0, 1);
  return true;
}

// The origin of a URL such as an Origin or Referer header value:
// "scheme://authority[/path...]". False for "null" and anything that is not
// such a URL.
bool originOfUrl(std::string_view url, Origin* out) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = lowered(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  return splitAuthority(rest.substr(0, end), scheme, out);
}

// The console's own origin: the scheme the server says it speaks and the
// Host the browser addressed (the server's name and port without one).
bool ownOrigin(const request_env_t& env, Origin* out) {
  std::string scheme = lowered(env.requestScheme);
  if (scheme.empty()) {
    std::string https = lowered(env.https);
    scheme = (https == "on" || https == "1") ? "https" : "http";
  }
  if (*env.httpHost) return splitAuthority(env.httpHost, scheme, out);
  std::string authority = env.serverName;
  if (*env.serverPort) authority += std::string(":") + env.serverPort;
  return splitAuthority(authority, scheme, out);
}

std::string describe(const Origin& origin) {
  return origin.scheme + "://" + origin.host + ":" + origin.port;
}

// "" when the header's URL has the console's own origin, else why not.
std::string checkHeader(const char* header, const char* value, const Origin* own) {
  Origin theirs;
  if (!originOfUrl(value, &theirs))
    return std::string("its ") + header + " is \"" + value + "\", not the console's own";
  if (!own || !(theirs == *own)) return std::string("it came from ") + describe(theirs) + " (" + header + ")";
  return "";
}

}  // namespace

std::string foreignOriginReason(const request_env_t& env) {
  Origin own;
  const Origin* ownPtr = ownOrigin(env, &own) ? &own : nullptr;
  if (*env.httpSecFetchSite) {
    std::string site = lowered(env.httpSecFetchSite);
    if (site != "same-origin" && site != "none")
      return "the browser marked it as sent by another site (Sec-Fetch-Site: " + std::string(env.httpSecFetchSite) +
             ")";
  }
  if (*env.httpOrigin) {
    std::string why = checkHeader("Origin", env.httpOrigin, ownPtr);
    if (!why.empty()) return why;
  }
  if (*env.httpReferer) {
    std::string why = checkHeader("Referer", env.httpReferer, ownPtr);
    if (!why.empty()) return why;
  }
  return "";
}

namespace {

// Browsers send Sec-Fetch-* to these hosts (potentially trustworthy origins).
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.size() > 12 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  // 127.0.0.0/8 as dotted digits.
  if (host.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

bool sentByBrowser(const request_env_t& env) {
  return *env.httpSecFetchSite || *env.httpSecFetchMode || *env.httpOrigin || *env.httpReferer;
}

}  // namespace

ActingDecision judgeActingRequest(const request_env_t& env) {
  std::string foreign = foreignOriginReason(env);
  if (!foreign.empty()) return {ActingVerdict::Refuse, foreign};
  std::string site = lowered(env.httpSecFetchSite);
  if (site == "none")
    return {ActingVerdict::Confirm,
            "the browser opened it directly (a link from another program, a bookmark or a typed address)"};
  bool post = equalNoCase(env.requestMethod, "POST");
  if (sentByBrowser(env)) {
    // Past foreignOriginReason, a present Origin or Referer is the console's own.
    bool ownPage = site == "same-origin" || *env.httpOrigin || *env.httpReferer;
    if (post && ownPage) return {ActingVerdict::Act, ""};
    return {ActingVerdict::Confirm, post ? "the browser did not say which page sent it"
                                         : "a browser asked for it as a link, a picture or a form sent by GET"};
  }
  Origin own;
  if (!ownOrigin(env, &own)) return {ActingVerdict::Act, ""};  // not run by a web server
  if (own.scheme == "https" || isLoopbackHost(own.host)) return {ActingVerdict::Act, ""};
  return {ActingVerdict::Confirm, "it carries no sign of the page that sent it, and the console is reached over plain "
                                  "HTTP at " + own.host + ", where browsers do not send one"};
}
