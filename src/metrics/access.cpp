// access.cpp: who may read the metrics (see access.h).
#include "metrics/access.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace {

// An address as 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so that one
// comparison serves both ("::ffff:192.0.2.7" is "192.0.2.7").
struct Address {
  unsigned char bytes[16];
};

bool parseAddress(const std::string& text, Address* out) {
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    memset(out->bytes, 0, 10);
    out->bytes[10] = out->bytes[11] = 0xFF;
    memcpy(out->bytes + 12, &v4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), out->bytes) == 1;
}

bool isMappedV4(const Address& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a.bytes, prefix, 12) == 0;
}

bool samePrefix(const Address& a, const Address& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// One list entry: "address" or "address/bits". False when it is neither.
bool entryMatches(const std::string& entry, const Address& address) {
  size_t slash = entry.find('/');
  Address network;
  if (!parseAddress(entry.substr(0, slash), &network)) return false;
  int bits = 128;
  if (slash != std::string::npos) {
    std::string count = entry.substr(slash + 1);
    if (count.empty() || count.size() > 3 || count.find_first_not_of("0123456789") != std::string::npos) return false;
    bits = atoi(count.c_str());
    int most = isMappedV4(network) ? 32 : 128;
    if (bits > most) return false;
    if (isMappedV4(network)) bits += 96;
  }
  return samePrefix(network, address, bits);
}

std::string environmentValue(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  return addressListed(address, "127.0.0.0/8 ::1");
}

bool addressListed(const std::string& address, const std::string& list) {
  Address remote;
  if (!parseAddress(address, &remote)) return false;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t\r\n", at);
    if (end == std::string::npos) end = list.size();
    if (end > at && entryMatches(list.substr(at, end - at), remote)) return true;
    at = end + 1;
  }
  return false;
}

metrics_access_settings_t metricsAccessSettings() {
  return {environmentValue("QX_METRICS_SCRAPERS"), environmentValue("QX_METRICS_USERS_FILE")};
}

metrics_access_t judgeMetricsAccess(const request_env_t& env, const metrics_access_settings_t& settings) {
  metrics_access_t access;
  std::string remote = env.remoteAddr;
  // Every web server sets REMOTE_ADDR; without it the program was run by
  // hand on this machine.
  if (remote.empty() || isLoopbackAddress(remote) || addressListed(remote, settings.scrapers)) {
    access.status = 200;
    return access;
  }
  const bool overHttps = strcmp(env.https, "on") == 0 || equalNoCase(env.requestScheme, "https");
  if (settings.usersFile.empty()) {
    access.why = "the metrics answer this machine and the scrapers listed in QX_METRICS_SCRAPERS only";
    return access;
  }
  if (!overHttps) {
    access.why = "the metrics answer other addresses only over HTTPS, with a user of the metrics users file";
    return access;
  }
  // The web server has checked the user against the metrics users file: it
  // sets REMOTE_USER only then, and Basic is asked for on this path alone.
  if (equalNoCase(env.authType, "Basic") && env.remoteUser[0] != '\0') {
    access.status = 200;
    return access;
  }
  access.status = 401;
  access.why = "the metrics need a user of the metrics users file (HTTP Basic)";
  return access;
}
