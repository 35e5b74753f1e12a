// partners.cpp: destinations and receivers as the home page's live checks
// find them, and the build of the program.
#include <string>

#include "metrics/collectors.h"

#ifndef QX_BUILD_VERSION
// Used only when the build defines no version, so the qxportal_build_info label then reads
// "unknown" instead of the build failing.
#define QX_BUILD_VERSION "unknown"
#endif

namespace {

// The called AE title: the first word of the EchoCheck value.
std::string aeTitle(const std::string& echoArguments) {
  // Leading blanks and tabs are skipped; an empty or all-blank EchoCheck value gives an empty AE
  // title label. For example, " STORESCP 104" gives start 1 and end 9, so the title is "STORESCP".
  size_t start = echoArguments.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  size_t end = echoArguments.find_first_of(" \t", start);
  // When no blank follows the word, end is npos and the rest of the string is taken whole.
  return echoArguments.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void addBuildInfo(Exposition& out) {
  out.family("qxportal_build_info", Exposition::Type::Gauge,
             "The console's build: always 1, the version (git describe at configure time) in a label.");
  // The single sample always has the value 1; only the label carries the version.
  out.sample("qxportal_build_info", {{"version", QX_BUILD_VERSION}}, 1);
}

void addPartnerMetrics(Exposition& out, const std::vector<partner_check_t>& checks, double budget) {
  // All seven families are declared before any sample, so their order in the scrape stays fixed
  // whatever order the checks come in. A family that gets no sample (for example, no receivers) is
  // left out of the text.
  out.family("qxportal_partner_check_deadline_seconds", Exposition::Type::Gauge,
             "How long this scrape let the partner and receiver checks run: a little under the scrape timeout.");
  // This is the whole budget given to the checks, not the time that was left when they started.
  out.sample("qxportal_partner_check_deadline_seconds", budget);
  out.family("qxportal_partner_up", Exposition::Type::Gauge,
             "1 when the destination answered a C-ECHO through CheckSCP.bat, 0 when not (or not within the "
             "deadline). Destinations without EchoCheck have no series.");
  out.family("qxportal_partner_echo_duration_seconds", Exposition::Type::Gauge,
             "How long the destination's check took (until the deadline when it timed out).");
  out.family("qxportal_partner_check_timed_out", Exposition::Type::Gauge,
             "1 when the destination's check did not end within the scrape's deadline and was ended; it then "
             "counts as down.");
  out.family("qxportal_receiver_process_up", Exposition::Type::Gauge,
             "1 when the receiver answered its C-ECHO (the home page's \"running\"), 0 when not. Receivers "
             "without EchoCheck have no series.");
  out.family("qxportal_receiver_echo_duration_seconds", Exposition::Type::Gauge,
             "How long the receiver's check took (until the deadline when it timed out).");
  out.family("qxportal_receiver_check_timed_out", Exposition::Type::Gauge,
             "1 when the receiver's check did not end within the scrape's deadline and was ended; it then "
             "counts as down.");
  for (const partner_check_t& check : checks) {
    // Only the base name "Receivers" picks the receiver families and the "receiver" label name;
    // any other base name is written as a partner.
    const bool receiver = check.baseName == "Receivers";
    std::vector<metric_label_t> labels = {{receiver ? "receiver" : "partner", check.name},
                                          {"ae_title", aeTitle(check.echoArguments)}};
    const std::string kind = receiver ? "qxportal_receiver_" : "qxportal_partner_";
    // The "up" names differ in more than their prefix ("process_up" against "up"), so they are
    // chosen whole instead of built from kind.
    out.sample(receiver ? "qxportal_receiver_process_up" : "qxportal_partner_up", labels, check.answers ? 1 : 0);
    out.sample(kind + "echo_duration_seconds", labels, check.seconds);
    out.sample(kind + "check_timed_out", labels, check.timedOut ? 1 : 0);
  }
}
