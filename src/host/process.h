// process.h: starting outside programs from a command line, never a shell.
// The command line is split by the Windows rules; drive-letter arguments are
// translated to host paths; the program is looked up on PATH.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>

// detach == 0: start, wait for the end; the child's standard streams are
// /dev/null. detach == 1: start in its own session with standard streams on
// /dev/null, do not wait. Returns 0 when the program could not be started
// (empty command line, program not found or not executable), else the
// child's process id. No descriptor of this process other than the three
// standard streams (set as said) reaches the child.
int StartProcess(const char* commandLine, int detach, int reserved);

// The command-processor form: standard output and standard error together on
// one pipe that the caller reads while the command runs; standard input is
// /dev/null. Arguments holding '*' or '?' are expanded like a shell glob,
// names without regard to case as on Windows (sorted host paths; kept as
// given when nothing matches).
class CommandPipe {
 public:
  CommandPipe() = default;
  ~CommandPipe();
  CommandPipe(const CommandPipe&) = delete;
  CommandPipe& operator=(const CommandPipe&) = delete;

  // False when the program could not be started (see StartProcess).
  bool open(const char* commandLine);
  // Reads up to size-1 bytes or to the end of a line, zero-terminated;
  // returns false at the end of the output (like fgets).
  bool readPiece(char* buffer, int size);
  // Closes the pipe (a command still writing ends on SIGPIPE), waits for the
  // command and returns its exit status (128 + signal when a signal ended
  // it), or -1 when none was running.
  int close();

 private:
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
};
