// collectors.h: the families of the gateway's metrics, each read from where
// the console's own pages read it. Labels come from configuration only
// (partner, receiver and location names, AE titles), never from DICOM data.
#pragma once
#include <ctime>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "views/partner_checks.h"

// qxportal_build_info.
void addBuildInfo(Exposition& out);
// Destinations and receivers with an EchoCheck, from the checks of
// checkPartnersUntil (a section without EchoCheck has no series); budget is
// the deadline the checks had, in seconds.
void addPartnerMetrics(Exposition& out, const std::vector<partner_check_t>& checks, double budget);
// The gateway's queue (the jobs the Queue page lists): how many wait, and
// how long the oldest has waited.
void addSendQueueMetrics(Exposition& out, time_t now);
// Transfer jobs under <gateway root>\work\jobs by state, and the age of the
// oldest failed one; nothing when that directory does not exist.
void addTransferJobMetrics(Exposition& out, time_t now);
// Per database location: readable or not, and when its index was last
// written (one stat of the index file, never a walk of the location).
void addLocationMetrics(Exposition& out);
// The series index file: when it was built and how many records it holds.
void addSeriesIndexMetrics(Exposition& out);

// Why the console cannot read its own configuration (the configuration
// directory or one of the files the metrics read exists but cannot be
// read), or "" when it can. A missing file is no fault: it configures
// nothing, as on the console's pages.
std::string metricsConfigurationProblem();
