// test_center.h: one send of the test center (the page builder reaches the
// listing and the run through pages/views.h).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "host/process.h"

// The gateway's queue, where jobs of aborted sends wait.
constexpr const char* QUEUE_DIRECTORY = "D:\\HalvornRoot\\Queue";

// How one send command line went.
struct send_run_t {
  bool started = false;
  bool aborted = false;  // its output held "Peer aborted Association"
  process_outcome_t outcome;
  bool succeeded() const { return started && !aborted && outcome.succeeded(); }
};

// Runs a send command line (wildcards expanded) with its output shown in the
// page piece by piece as it arrives, and a red line when it fails.
send_run_t runSendCommandLine(FILE* page, const std::string& commandLine);

// One call of a use case's send: the command line as it is shown and as a
// queue job holds it, and the files it hands over (host paths, one argument
// each, so that blanks in a use case's path split nothing).
struct use_case_call_t {
  std::string commandLine;
  std::vector<std::string> hostFiles;
};

// The calls that send a use case with sendCommand: one call
// "<sendCommand> <useCase>\*" when its files fit one argument vector, else
// as few calls as fit (the argument space of the series send), each naming
// its files.
std::vector<use_case_call_t> useCaseCalls(const std::string& useCase, const std::string& sendCommand);

// Runs one call with its output shown as runSendCommandLine does.
send_run_t runUseCaseCall(FILE* page, const std::string& sendCommand, const use_case_call_t& call);

// Runs "<sendCommand> <useCase>\*" with its output (standard output and
// error together) shown in the page piece by piece as it arrives. When the
// output holds "Peer aborted Association" the command line is written as a
// job file into the gateway's queue. A use case whose files do not fit one
// command line is sent in several calls (useCaseCalls), each aborted call
// queued on its own. Says how the send went; queued is set when a job was
// written.
send_run_t runUseCase(FILE* page, const char* useCase, const char* sendCommand, bool* queued = nullptr);

// The line that ends a run: how many sends, which failed and why.
void writeRunSummary(FILE* page, size_t sends, const std::vector<std::string>& failures, int queued);
// The names of the jobs waiting in the queue ("02_CJ_..." files), sorted.
std::vector<std::string> queueJobNames();
