// metrics_page.cpp: "metrics": who may read, the deadline of the scrape, the
// families in order, and the response.
#include "metrics/metrics_page.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cgi/request.h"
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

  // The checks run side by side until a little before the scraper gives up.
  double budget = scrapeCheckBudgetSeconds(getenv("HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS"));
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(budget));
  std::vector<partner_check_t> checks = checkPartnersUntil({"Destinations", "Receivers"}, deadline);

  time_t now = time(nullptr);
  Exposition out;
  addBuildInfo(out);
  addPartnerMetrics(out, checks, budget);
  addSendQueueMetrics(out, now);
  addTransferJobMetrics(out, now);
  addLocationMetrics(out);
  addSeriesIndexMetrics(out);

  std::string text = out.text();
  fprintf(stdout, "Content-Type: %s\r\nCache-Control: no-store\r\n\r\n", kExpositionContentType);
  fwrite(text.data(), 1, text.size(), stdout);
  return true;
}
