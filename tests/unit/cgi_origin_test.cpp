// cgi_origin_test.cpp: requests from another site's page are told apart
// from the console's own and from scripts that send no browser headers.
#include <gtest/gtest.h>

#include <string>

#include "cgi/request.h"

namespace {

struct Case {
  const char* what;
  const char* origin;
  const char* referer;
  const char* fetchSite;
  const char* host;
  bool foreign;
};

TEST(RequestOrigin, WholeOriginsAreCompared) {
  const Case cases[] = {
      {"no browser headers", "", "", "", "127.0.0.1:8080", false},
      {"no headers, no host", "", "", "", "", false},
      {"same origin", "http://127.0.0.1:8080", "", "", "127.0.0.1:8080", false},
      {"same origin, referer with path", "", "http://127.0.0.1:8080/QX/qxportal.exe?kv1=hp", "", "127.0.0.1:8080",
       false},
      {"host names ignore case", "http://LocalHost:8080", "", "", "localhost:8080", false},
      {"default port spelled out", "http://localhost:80", "", "", "localhost", false},
      {"IPv6", "http://[::1]:8080", "http://[::1]:8080/x", "same-origin", "[::1]:8080", false},
      {"fetch site same-origin", "", "", "same-origin", "127.0.0.1:8080", false},
      {"fetch site none (typed address)", "", "", "none", "127.0.0.1:8080", false},
      {"another port", "http://127.0.0.1:9999", "", "", "127.0.0.1:8080", true},
      {"default port against another", "http://127.0.0.1", "", "", "127.0.0.1:8080", true},
      {"another scheme", "https://127.0.0.1:8080", "", "", "127.0.0.1:8080", true},
      {"another host", "", "http://evil.example/page", "", "127.0.0.1:8080", true},
      {"referer of another port", "", "http://127.0.0.1:9999/a.html", "", "127.0.0.1:8080", true},
      {"same origin but referer elsewhere", "http://127.0.0.1:8080", "http://evil.example/", "", "127.0.0.1:8080",
       true},
      {"Origin null", "null", "", "", "127.0.0.1:8080", true},
      {"not a URL", "127.0.0.1:8080", "", "", "127.0.0.1:8080", true},
      {"user part", "", "http://127.0.0.1:8080@evil.example/", "", "127.0.0.1:8080", true},
      {"fetch site cross-site", "", "", "cross-site", "127.0.0.1:8080", true},
      {"fetch site same-site", "", "", "same-site", "127.0.0.1:8080", true},
      {"same-site although Origin matches", "http://127.0.0.1:8080", "", "same-site", "127.0.0.1:8080", true},
  };
  for (const Case& c : cases) {
    request_env_t env;
    env.httpOrigin = c.origin;
    env.httpReferer = c.referer;
    env.httpSecFetchSite = c.fetchSite;
    env.httpHost = c.host;
    std::string why = foreignOriginReason(env);
    EXPECT_EQ(!why.empty(), c.foreign) << c.what << ": " << why;
  }
}

TEST(RequestOrigin, OwnSchemeComesFromTheServer) {
  request_env_t env;
  env.httpHost = "console.example";
  env.httpOrigin = "https://console.example";
  EXPECT_FALSE(foreignOriginReason(env).empty());
  env.https = "on";
  EXPECT_EQ(foreignOriginReason(env), "");
  env.https = "";
  env.requestScheme = "https";
  EXPECT_EQ(foreignOriginReason(env), "");
  // Without a Host header: the server's own name and port.
  env = request_env_t{};
  env.serverName = "127.0.0.1";
  env.serverPort = "8080";
  env.httpOrigin = "http://127.0.0.1:8080";
  EXPECT_EQ(foreignOriginReason(env), "");
  env.httpOrigin = "http://127.0.0.1:8081";
  EXPECT_NE(foreignOriginReason(env).find("http://127.0.0.1:8081"), std::string::npos);
}

// What an acting request does: each row one request, as the browser or
// script would send it.
TEST(RequestOrigin, BrowsersNeverActByGet) {
  struct Row {
    const char* what;
    const char* method;
    const char* host;
    const char* https;
    const char* origin;
    const char* referer;
    const char* site;
    const char* mode;
    ActingVerdict verdict;
  };
  using V = ActingVerdict;
  const Row rows[] = {
      {"script on loopback", "GET", "127.0.0.1:8080", "", "", "", "", "", V::Act},
      {"script on 127.0.0.2", "GET", "127.0.0.2", "", "", "", "", "", V::Act},
      {"script on localhost", "GET", "localhost:8080", "", "", "", "", "", V::Act},
      {"script on [::1]", "GET", "[::1]:8080", "", "", "", "", "", V::Act},
      {"run outside a web server", "GET", "", "", "", "", "", "", V::Act},
      {"script over HTTPS", "GET", "gateway.example.org", "on", "", "", "", "", V::Act},
      {"no header, plain HTTP host name", "GET", "gateway.example.org", "", "", "", "", "", V::Confirm},
      {"no header, host name like loopback", "GET", "127.0.0.1.evil.example", "", "", "", "", "", V::Confirm},
      {"POST without header, plain HTTP", "POST", "gateway.example.org", "", "", "", "", "", V::Confirm},
      {"typed address", "GET", "127.0.0.1:8080", "", "", "", "none", "navigate", V::Confirm},
      {"own link", "GET", "127.0.0.1:8080", "", "", "http://127.0.0.1:8080/QX/x", "same-origin", "navigate",
       V::Confirm},
      {"own picture", "GET", "127.0.0.1:8080", "", "", "", "same-origin", "no-cors", V::Confirm},
      {"mode only", "GET", "127.0.0.1:8080", "", "", "", "", "cors", V::Confirm},
      {"own link over plain HTTP host name", "GET", "gateway.example.org", "", "", "http://gateway.example.org/QX/x",
       "", "", V::Confirm},
      {"own form POST", "POST", "127.0.0.1:8080", "", "http://127.0.0.1:8080", "", "same-origin", "navigate",
       V::Act},
      {"own form POST over plain HTTP", "POST", "gateway.example.org", "", "http://gateway.example.org", "", "", "",
       V::Act},
      {"POST typed (none)", "POST", "127.0.0.1:8080", "", "", "", "none", "navigate", V::Confirm},
      {"POST, fetch mode only", "POST", "127.0.0.1:8080", "", "", "", "", "cors", V::Confirm},
      {"cross-site picture", "GET", "127.0.0.1:8080", "", "", "", "cross-site", "no-cors", V::Refuse},
      {"foreign form POST", "POST", "gateway.example.org", "", "http://evil.example", "", "", "", V::Refuse},
      {"no-referrer POST", "POST", "gateway.example.org", "", "null", "", "", "", V::Refuse},
  };
  for (const Row& r : rows) {
    request_env_t env;
    env.requestMethod = r.method;
    env.httpHost = r.host;
    env.https = r.https;
    env.httpOrigin = r.origin;
    env.httpReferer = r.referer;
    env.httpSecFetchSite = r.site;
    env.httpSecFetchMode = r.mode;
    ActingDecision d = judgeActingRequest(env);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(r.verdict)) << r.what << ": " << d.why;
    EXPECT_EQ(d.why.empty(), d.verdict == ActingVerdict::Act) << r.what;
  }
}

}  // namespace
