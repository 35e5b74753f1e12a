// metrics_page.cpp: "metrics": who may read, the deadline of the scrape, the
// families in order, and the response.
#include "metrics/metrics_page.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cgi/request.h"
#include "host/process.h"
#include "metrics/access.h"
#include "metrics/collectors.h"
#include "metrics/deadline.h"
#include "metrics/exposition.h"
#include "views/partner_checks.h"

namespace {

// A refusal or failure: a status, a plain-text line, nothing else.
void writePlainAnswer(const char* status, const std::string& line, const char* extraHeader = nullptr) {
  fprintf(stdout, "Status: %s\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n", status);
  if (extraHeader) fprintf(stdout, "%s\r\n", extraHeader);
  fprintf(stdout, "\r\n%s\n", validUtf8(line).c_str());
}

}  // namespace

bool answerMetrics() {
  metrics_access_t access = judgeMetricsAccess(requestEnv, metricsAccessSettings());
  if (access.status == 401) {
    writePlainAnswer("401 Unauthorized", "qxportal metrics: " + access.why + ".",
                     "WWW-Authenticate: Basic realm=\"qxportal metrics\", charset=\"UTF-8\"");
    return true;
  }
  if (access.status != 200) {
    writePlainAnswer("403 Forbidden", "qxportal metrics: refused: " + access.why + ".");
    return true;
  }
  // Reading changes nothing, but a scrape starts the partner checks: a
  // browser sent here by another site's page starts none (Prometheus sends
  // none of the headers this looks at).
  if (std::string foreign = foreignOriginReason(requestEnv); !foreign.empty()) {
    writePlainAnswer("403 Forbidden", "qxportal metrics: refused: " + foreign + ".");
    return true;
  }
  std::string problem = metricsConfigurationProblem();
  if (!problem.empty()) {
    writePlainAnswer("500 Internal Server Error", "qxportal metrics: " + problem + ".");
    return true;
  }

  // The checks run side by side until a little before the scraper gives up,
  // counted from when the web server started this program; the rest of the
  // scrape is read while they run.
  double budget = scrapeCheckBudgetSeconds(getenv("HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS"));
  double left = std::max(0.0, budget - secondsSinceProcessStart());
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left));
  Exposition rest;
  auto readTheRest = [&rest] {
    time_t now = time(nullptr);
    addSendQueueMetrics(rest, now);
    addTransferJobMetrics(rest, now);
    addLocationMetrics(rest);
    addSeriesIndexMetrics(rest);
  };
  std::vector<partner_check_t> checks = checkPartnersUntil({"Destinations", "Receivers"}, deadline, readTheRest);

  Exposition out;
  addBuildInfo(out);
  addPartnerMetrics(out, checks, budget);
  std::string text = out.text() + rest.text();
  fprintf(stdout, "Content-Type: %s\r\nCache-Control: no-store\r\n\r\n", kExpositionContentType);
  fwrite(text.data(), 1, text.size(), stdout);
  return true;
}
