// deadline.h: how long one scrape may spend on its partner checks.
#pragma once

// The scrape's timeout when the scraper does not send one (Prometheus's
// default scrape_timeout).
constexpr double kDefaultScrapeTimeoutSeconds = 10;

// Seconds the partner checks of a scrape may run: a little under the
// scraper's timeout (the value of X-Prometheus-Scrape-Timeout-Seconds, null
// or not a positive number: the default), so that the answer, with the
// checks that did not finish reported as timed out, arrives before the
// scraper gives up. The rest of a scrape reads a few files.
double scrapeCheckBudgetSeconds(const char* timeoutHeader);
