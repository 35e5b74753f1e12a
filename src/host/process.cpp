// process.cpp: not built yet.
#include "host/process.h"
int StartProcess(const char*, int, int) { return 0; }
CommandPipe::~CommandPipe() {}
bool CommandPipe::open(const char*) { return false; }
bool CommandPipe::readPiece(char*, int) { return false; }
int CommandPipe::close() { return -1; }
