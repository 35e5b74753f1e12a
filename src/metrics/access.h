// access.h: who may read the metrics. They carry no patient data, and
// reading them changes nothing, but they show the site's topology (partners,
// addresses' AE titles, receivers, locations): they answer the loopback
// address, the scrapers the administrator lists, and users of the metrics'
// own users file who come over HTTPS with HTTP Basic (Prometheus cannot do
// digest), whom the web server has checked against that file.
#pragma once
#include <string>

#include "cgi/request.h"

// The settings, from the CGI's environment (set in the web server's
// configuration).
struct metrics_access_settings_t {
  // QX_METRICS_SCRAPERS: addresses and networks ("192.0.2.7", "10.1.0.0/16",
  // "2001:db8::/48"), separated by commas or blanks.
  std::string scrapers;
  // QX_METRICS_USERS_FILE: the users file the web server checks HTTP Basic
  // against for the metrics; empty: no login is accepted.
  std::string usersFile;
};
metrics_access_settings_t metricsAccessSettings();

struct metrics_access_t {
  int status = 403;  // 200: may read; 401: may, after a login; 403: may not
  std::string why;   // for a refusal, one sentence
};

metrics_access_t judgeMetricsAccess(const request_env_t& env, const metrics_access_settings_t& settings);

// True when address (a literal IPv4 or IPv6 address) is one of the list's
// addresses or inside one of its networks; entries that are no address or
// network are passed over.
bool addressListed(const std::string& address, const std::string& list);
bool isLoopbackAddress(const std::string& address);
