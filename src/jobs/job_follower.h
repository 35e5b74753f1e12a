// job_follower.h: starting a transfer job's worker, and a page that follows
// the job while it runs.
//
// The request records the job (job_record.h), starts the worker detached
// (its own session, standard streams on /dev/null, the cleaned environment,
// the job's lock handed over as descriptor 3) and then copies the job's
// output into the page as it grows, until the job ends. A client that goes
// away ends only the copying: the worker goes on.
#pragma once
#include <cstdio>
#include <string>

#include "jobs/job_record.h"

// kind (send, export, testcenter), what ("Send", "Export", "Run"), target,
// the user (REMOTE_USER when a login is on) and the time.
job_fields_t newJobDescription(const char* kind, const char* what, const std::string& target);

// From the plan's start to its worker's start, the request does not end on
// the web server's word (SIGTERM, SIGHUP, SIGINT wait): a client that goes
// away in that time would otherwise take the whole transfer with it.
// allowTermination() lets them through again (startAndFollowJob calls it
// once the worker runs).
void deferTermination();
void allowTermination();

// Records plan as a new job, starts its worker and follows it into the page.
// Returns the id, or "" after a line saying why nothing was started.
std::string startAndFollowJob(FILE* page, const job_fields_t& description, const job_plan_t& plan);

// Starts the worker of a recorded job whose lock lockFd holds (closed here).
bool startJobWorker(const std::string& id, int lockFd);

// Writes the job's output into the page from its start, then as it grows,
// until the job is no longer running.
void followJob(FILE* page, const std::string& id);

// The line that names the job on its result page.
void writeJobLine(FILE* page, const std::string& id);
