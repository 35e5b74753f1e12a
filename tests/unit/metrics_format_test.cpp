// metrics_format_test.cpp: the Prometheus text format of the metrics
// endpoint (escaping, names, numbers, families), who may read the metrics,
// and the deadline of a scrape.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "metrics/access.h"
#include "metrics/deadline.h"
#include "metrics/exposition.h"

namespace {

// Each input byte that is not part of a well-formed UTF-8 sequence becomes one three-byte
// replacement sequence: the truncated pair gives two, the overlong pair two and the encoded
// surrogate three. Valid multibyte text such as the umlaut passes through unchanged.
TEST(MetricsFormatTest, LabelValuesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"STORE1", "STORE1"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"MÜLLER", "MÜLLER"},
      {"latin1 \xDC", "latin1 \xEF\xBF\xBD"},          // a Latin-1 byte is no UTF-8
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},  // a sequence cut short
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeLabelValue(c.in), c.out) << c.in;
}

// Unlike label values, help text leaves double quotes as they are.
TEST(MetricsFormatTest, HelpKeepsQuotesAndEscapesBackslashAndNewline) {
  EXPECT_EQ(escapeHelp("the \"running\" \\ state\nnext"), "the \"running\" \\\\ state\\nnext");
}

TEST(MetricsFormatTest, NamesFollowTheFormat) {
  for (const char* good : {"qxportal_up", "a:b", "_x", "X9"}) EXPECT_TRUE(validMetricName(good)) << good;
  // A metric name may contain a colon but must not start with a digit, and a non-ASCII letter
  // makes it invalid.
  for (const char* bad : {"", "9a", "a-b", "a b", "ä"}) EXPECT_FALSE(validMetricName(bad)) << bad;
  for (const char* good : {"partner", "ae_title", "_x"}) EXPECT_TRUE(validLabelName(good)) << good;
  // Label names also refuse the colon and any name that begins with two underscores.
  for (const char* bad : {"", "__name", "a:b", "9", "a-b"}) EXPECT_FALSE(validLabelName(bad)) << bad;
}

// Integers are written without a decimal point, 0.1 stays short, 1e21 switches to exponent form,
// and the infinities and NaN use the spellings +Inf, -Inf and NaN.
TEST(MetricsFormatTest, NumbersReadBackExactly) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-3, "-3"},
      {0.1, "0.1"},
      {1765000000.25, "1765000000.25"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSampleValue(c.in), c.out);
}

// Families come out in declaration order, not sample order. A declared family with no samples is
// left out. Samples for an undeclared family, or with an invalid label name, are dropped. A
// repeated label set keeps its first value.
TEST(MetricsFormatTest, FamiliesInOrderWithHelpAndTypeAndNoEmptyOnes) {
  Exposition out;
  out.family("qxportal_b", Exposition::Type::Gauge, "B things.");
  out.family("qxportal_empty", Exposition::Type::Gauge, "Never sampled.");
  out.family("qxportal_a_total", Exposition::Type::Counter, "A things.");
  out.sample("qxportal_a_total", 7);
  out.sample("qxportal_b", {{"partner", "X"}, {"ae_title", "Y\""}}, 1);
  out.sample("qxportal_b", {{"partner", "X"}, {"ae_title", "Y\""}}, 0);  // the same series again: dropped
  out.sample("qxportal_b", {{"partner", "Z"}, {"ae_title", "Y"}}, 0);
  out.sample("qxportal_undeclared", 1);
  out.sample("qxportal_b", {{"bad-label", "v"}}, 1);
  EXPECT_EQ(out.text(),
            "# HELP qxportal_b B things.\n"
            "# TYPE qxportal_b gauge\n"
            "qxportal_b{partner=\"X\",ae_title=\"Y\\\"\"} 1\n"
            "qxportal_b{partner=\"Z\",ae_title=\"Y\"} 0\n"
            "# HELP qxportal_a_total A things.\n"
            "# TYPE qxportal_a_total counter\n"
            "qxportal_a_total 7\n");
}

// The empty defaults describe a plain HTTP request with no authentication.
request_env_t remote(const char* address, const char* https = "", const char* authType = "", const char* user = "") {
  request_env_t env;
  env.remoteAddr = address;
  env.https = https;
  env.authType = authType;
  env.remoteUser = user;
  return env;
}

// Without settings only loopback addresses and an empty address are admitted. The scraper list
// takes single addresses and CIDR ranges, separated by commas or spaces, and an IPv4-mapped
// address matches an IPv4 entry. Basic authentication with HTTPS, a user and a configured password
// file gives 200, and the scheme name is matched without regard to case. Plain HTTP or no password
// file gives 403; another scheme or none gives 401.
TEST(MetricsAccessTest, LoopbackScrapersAndBasicOverHttps) {
  const metrics_access_settings_t none{"", ""};
  const metrics_access_settings_t scrapers{"192.0.2.7, 10.1.0.0/16 2001:db8::/48", ""};
  const metrics_access_settings_t users{"", "/etc/qxportal/metrics.htpasswd"};
  struct Case {
    request_env_t env;
    metrics_access_settings_t settings;
    int status;
  } cases[] = {
      {remote("127.0.0.1"), none, 200},
      {remote("127.9.8.7"), none, 200},
      {remote("::1"), none, 200},
      {remote("::ffff:127.0.0.1"), none, 200},
      {remote("192.0.2.7"), none, 403},
      {remote(""), none, 200},  // run by hand, not through a web server
      {remote("not an address"), none, 403},
      {remote("192.0.2.7"), scrapers, 200},
      {remote("::ffff:192.0.2.7"), scrapers, 200},
      {remote("192.0.2.8"), scrapers, 403},
      {remote("10.1.200.3"), scrapers, 200},
      {remote("10.2.0.1"), scrapers, 403},
      {remote("2001:db8:0:1::5"), scrapers, 200},
      {remote("2001:db9::5"), scrapers, 403},
      // Basic: only over HTTPS, only with a user the web server checked.
      {remote("192.0.2.9", "on", "Basic", "prometheus"), users, 200},
      {remote("192.0.2.9", "on", "basic", "prometheus"), users, 200},
      {remote("192.0.2.9", "", "Basic", "prometheus"), users, 403},
      {remote("192.0.2.9", "on", "Digest", "operator"), users, 401},
      {remote("192.0.2.9", "on", "", ""), users, 401},
      {remote("192.0.2.9", "on", "Basic", "prometheus"), none, 403},
  };
  for (const Case& c : cases) {
    metrics_access_t access = judgeMetricsAccess(c.env, c.settings);
    EXPECT_EQ(access.status, c.status) << c.env.remoteAddr << " " << c.env.https << " " << c.env.authType;
    // Every refusal must carry a reason, and an admission must carry none.
    EXPECT_EQ(access.why.empty(), c.status == 200) << c.env.remoteAddr;
  }
}

TEST(MetricsAccessTest, ListEntriesThatAreNoAddressArePassedOver) {
  // Entries that do not parse are skipped without spoiling the rest of the list. These include a
  // prefix over 32, an empty or non-numeric prefix, and a host name. An IPv4 /0 admits every IPv4
  // address but no IPv6 one.
  EXPECT_FALSE(addressListed("10.0.0.1", "10.0.0.0/33 10.0.0.0/ 10.0.0.0/x example.org"));
  EXPECT_TRUE(addressListed("10.0.0.1", "example.org,10.0.0.0/8"));
  EXPECT_TRUE(addressListed("10.0.0.1", "0.0.0.0/0"));
  EXPECT_FALSE(addressListed("2001:db8::1", "0.0.0.0/0"));
}

// The table expects 9 when the header is absent, empty, zero, negative, not finite or not a plain
// number. Otherwise a margin is kept: 60 gives 54, 2 gives 1.5, 0.2 gives 0.1, and 1e9 gives 3240,
// nine tenths of 3600.
TEST(MetricsDeadlineTest, ALittleUnderTheScrapeTimeout) {
  struct Case {
    const char* header;
    double budget;
  } cases[] = {
      {nullptr, 9},  {"", 9},     {"10", 9},     {"2", 1.5}, {"1.5", 1.0}, {"60", 54},
      {"0", 9},      {"-5", 9},   {"abc", 9},    {"nan", 9},  {"inf", 9},    {"3s", 9},
      {"0.2", 0.1},  {"1e9", 3240},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(scrapeCheckBudgetSeconds(c.header), c.budget) << (c.header ? c.header : "(none)");
}

}  // namespace
