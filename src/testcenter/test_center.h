// test_center.h: one send of the test center (the page builder reaches the
// listing and the run through pages/views.h).
#pragma once
#include <cstdio>

// Runs "<sendCommand> <useCase>\*" with its output (standard output and
// error together) shown in the page piece by piece as it arrives. When the
// output holds "Peer aborted Association" the command line is written as a
// job file into the gateway's queue. False when the command cannot be run.
bool runUseCase(FILE* page, const char* useCase, const char* sendCommand);
