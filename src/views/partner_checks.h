// partner_checks.h: the home page's live checks for a reader other than the
// home page (the metrics endpoint): every partner of the named configuration
// files that has an EchoCheck, checked side by side through CheckSCP.bat,
// with a deadline.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct partner_check_t {
  std::string baseName;       // the configuration file without ".conf": "Destinations", "Receivers"
  std::string name;           // its section's name
  std::string echoArguments;  // the EchoCheck value: called AE title, host, port
  bool answers = false;       // the check found the partner answering
  bool timedOut = false;      // not done by the deadline: counted as down, its check ended
  double seconds = 0;         // from the check's start to its verdict (to the deadline when timed out)
};

// One result per section with an EchoCheck (its last one, as the home page
// shows it), in file order. The checks start at once and run side by side;
// a check still running at the deadline is ended, with whatever it started
// (its process group, by the check's process id), and reported timedOut.
// meanwhile, when given, runs once all checks have started, before they are
// waited for: work of the caller's that then costs no time of its own.
std::vector<partner_check_t> checkPartnersUntil(const std::vector<std::string>& baseNames,
                                                std::chrono::steady_clock::time_point deadline,
                                                const std::function<void()>& meanwhile = {});
