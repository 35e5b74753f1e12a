// process.h: starting outside programs from a command line, never a shell.
// The command line is split by the Windows rules; drive-letter arguments are
// translated to host paths; the program is looked up on PATH.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// detach == 0: start, wait for the end; the child's standard streams are
// /dev/null. detach == 1: start in its own session with standard streams on
// /dev/null, do not wait. Returns 0 when the program could not be started
// (empty command line, program not found or not executable), else the
// child's process id. No descriptor of this process other than the three
// standard streams (set as said) reaches the child, and no variable of the
// request (HTTP_*, QUERY_STRING, CONTENT_*, REMOTE_*, ...): every program
// started gets the web server's environment without them.
int StartProcess(const char* commandLine, int detach, int reserved);

// How a waited-for program ended.
struct process_outcome_t {
  bool started = false;  // false: empty command line, program not found or not executable
  int exitStatus = -1;   // the exit status when the program exited
  int signal = 0;        // the signal that ended it, else 0
  bool succeeded() const { return started && signal == 0 && exitStatus == 0; }
};

// The waiting form in two steps, so that several programs run at the same
// time (the partner checks of one page): startProcessToWaitFor starts the
// command line like StartProcess(cmd, 0, 0) and returns the child's process
// id without waiting (0 when it could not be started); the caller must then
// call waitForProcess with that id exactly once.
// The child leads a process group of its own, so that everything it starts
// can be ended with it (see waitForProcessUntil).
int startProcessToWaitFor(const char* commandLine);
process_outcome_t waitForProcess(int pid);
// waitForProcess with a wall-clock bound, for a child of
// startProcessToWaitFor: when it still runs at the deadline, its process
// group (the child and what it started) is ended with SIGKILL, *overdue is
// set and the outcome says so (signal 9).
process_outcome_t waitForProcessUntil(int pid, std::chrono::steady_clock::time_point deadline, bool* overdue);

// True while a program this process started detached (StartProcess with
// detach 1) has not ended; an ended one is reaped.
bool processStillRunning(int pid);

// The waiting form in a process group of its own (the program's id is the
// group's id), for a program that may have to be ended before it is done
// together with whatever it started (a check script and its echo client).
// The caller ends it with endProcessGroup or waits for it with
// processHasEnded / waitForProcess, exactly once.
int startProcessGroupToWaitFor(const char* commandLine);
// Non-blocking: true, with how it ended, when the program has ended (it is
// then reaped and must not be waited for again); false while it runs.
bool processHasEnded(int pid, process_outcome_t* outcome);
// Sleeps until one of pids (programs started to wait for, not yet reaped)
// ends or timeoutMs milliseconds have passed, whichever comes first.
void waitForAnyProcess(const std::vector<int>& pids, int timeoutMs);
// Ends the process group of a program started by startProcessGroupToWaitFor
// (SIGKILL to the group, which holds only that program and its children) and
// reaps the program.
process_outcome_t endProcessGroup(int pid);

// How long this process has existed, in seconds (from the kernel's record of
// its start, to the clock tick); 0 when that cannot be read. Covers what ran
// before main: the program's loading and, in sanitizer builds, their set-up.
double secondsSinceProcessStart();

// The waiting form with the outcome: starts the command line, with each of
// pathArguments (gateway paths, translated to host paths whatever their
// form: drive letter, host path with backslashes, relative) appended as one
// argument each, and waits for its end. Paths go in as arguments of their
// own, so no quoting rule of the command line can split or join them.
process_outcome_t runProcess(const char* commandLine, const std::vector<std::string>& pathArguments = {});

// "exit status N", "signal N (name)" or "could not be started".
std::string describeOutcome(const process_outcome_t& outcome);

// The host paths a wildcard argument ("d:\\TestData\\CT\\*") matches, sorted, as
// the command-processor form below expands it: names without regard to case
// as on Windows; empty when nothing matches.
std::vector<std::string> expandWildcardArgument(const std::string& argument);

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
  // The same without wildcard expansion, with extraArguments appended as they
  // are, one argument each (host paths the caller has translated).
  bool openWithArguments(const char* commandLine, const std::vector<std::string>& extraArguments);
  // Reads up to size-1 bytes or to the end of a line, zero-terminated;
  // returns false at the end of the output (like fgets).
  bool readPiece(char* buffer, int size);
  // Closes the pipe (a command still writing ends on SIGPIPE), waits for the
  // command and returns its exit status (128 + signal when a signal ended
  // it), or -1 when none was running.
  int close();
  // The same, with how the command ended (started false when none ran).
  process_outcome_t closeWithOutcome();
  // openWithArguments for a job's worker: the command is ended (SIGKILL)
  // when this process ends, however it ends, so that no send goes on
  // unrecorded behind a worker that was killed.
  bool openEndingWithParent(const char* commandLine, const std::vector<std::string>& extraArguments);
  // The read end of the pipe, for a caller that waits with poll and reads
  // with read(2) itself (never mixed with readPiece); -1 when none is open.
  int outputDescriptor() const;
  // Ends the running command at once (SIGKILL); closeWithOutcome still waits.
  void kill();

 private:
  bool start(const struct PreparedCommand& command, bool endsWithParent = false);
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
};

// Starts a program of this installation (a host path, no lookup) with the
// arguments as given, detached: its own session, standard streams on
// /dev/null (nothing of the request's), the cleaned environment as above.
// keptFd, when not -1, reaches the child as descriptor 3 (a job's lock, held
// from the start); no other descriptor does. Returns the process id, or 0.
int startDetachedProgram(const std::string& hostProgram, const std::vector<std::string>& arguments, int keptFd);
