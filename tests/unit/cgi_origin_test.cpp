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

}  // namespace
