// process.h: starting outside programs from a command line, never a shell.
// The command line is split by the Windows rules; drive-letter arguments are
// translated to host paths; the program is looked up on PATH.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

// detach == 0: start, wait for the end; the child's standard streams are
// /dev/null. detach == 1: start in its own session with standard streams on
// /dev/null, do not wait. Returns 0 when the program could not be started,
// else non-zero.
int StartProcess(const char* commandLine, int detach, int reserved);

// The command-processor form: standard output and standard error together on
// one pipe that the caller reads while the command runs. Arguments holding
// '*' or '?' are expanded like a shell glob (sorted; kept when nothing
// matches).
class CommandPipe {
 public:
  CommandPipe() = default;
  ~CommandPipe();
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;

  bool open(const char* commandLine);
  // Reads up to size-1 bytes or to the end of a line, zero-terminated;
  // returns false at the end of the output (like fgets).
  bool readPiece(char* buffer, int size);
  // Waits for the command; returns its exit status, or -1.
  int close();

 private:
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
};
