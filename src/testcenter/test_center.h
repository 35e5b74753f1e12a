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

// Runs "<sendCommand> <useCase>\*" with its output (standard output and
// error together) shown in the page piece by piece as it arrives. When the
// output holds "Peer aborted Association" the command line is written as a
// job file into the gateway's queue. Says how the send went; queued is set
// when a job was written.
send_run_t runUseCase(FILE* page, const char* useCase, const char* sendCommand, bool* queued = nullptr);

// The names of the jobs waiting in the queue ("02_CJ_..." files), sorted.
std::vector<std::string> queueJobNames();
