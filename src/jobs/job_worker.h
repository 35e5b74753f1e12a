// job_worker.h: the detached process that runs one transfer job.
//
// Started by the request that recorded the job (job_follower.h) as this
// program with kJobWorkerFlag and the job's id, in its own session, with
// the job's lock as descriptor 3. It runs the plan, writes the page lines
// into the job's output, one log line per outcome, and the state after each
// step; it holds the lock until it ends. A file "cancel" in the job's
// directory stops it after the current image.
#pragma once
#include <string>

constexpr const char* kJobWorkerFlag = "--qx-job-worker";

// Runs the job; the process's exit status.
int runJobWorker(const std::string& id);
