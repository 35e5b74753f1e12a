// process.cpp: starting outside programs from an argument vector (posix_spawn),
// never through a shell, so no text of a command line can become shell syntax.
#include "host/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <time.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/paths.h"

extern char** environ;

// A command line made ready for posix_spawn: the program's host path and the
// argument vector (argument 0 included).
struct PreparedCommand {
  std::string program;
  std::vector<std::string> args;
};

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[text.size() - suffix.size() + i])));
    if (a != suffix[i]) return false;
  }
  return true;
}

// The spellings tried for a program name: as given and, for a Windows
// executable name "x.exe", also "x" (host programs carry no extension).
std::vector<std::string> programSpellings(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  if (endsWithIgnoringCase(name, ".exe") && name.size() > 4) names.emplace_back(name.substr(0, name.size() - 4));
  return names;
}

// True when a program name carries a directory or a drive ("bin\\x", "d:x").
bool carriesDirectory(std::string_view name) {
  return name.find_first_of("\\/") != std::string_view::npos ||
         (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':');
}

// The host path of an executable program, or "" when there is none. A name
// carrying a directory (or a drive) is a gateway path; a bare name is looked
// up in the directories of QX_PROGRAM_PATH and PATH in order, ignoring case within a directory
// when no exact entry exists, as Windows names do.
std::string findProgram(const std::string& name) {
  if (name.empty()) return {};
  if (carriesDirectory(name)) {
    for (const std::string& spelling : programSpellings(name)) {
      std::string path = hostPath(spelling);
      if (isExecutableFile(path)) return path;
    }
    return {};
  }
  const char* pathVariable = getenv("PATH");
  std::string searchPath = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
  // QX_PROGRAM_PATH: the installation's own programs (the check script,
  // taskkill) before the web server's PATH, which not every server lets a
  // site change.
  if (const char* own = getenv("QX_PROGRAM_PATH"); own && *own) searchPath = std::string(own) + ":" + searchPath;
  for (const std::string& spelling : programSpellings(name)) {
    size_t pos = 0;
    while (pos <= searchPath.size()) {
      size_t end = searchPath.find(':', pos);
      if (end == std::string::npos) end = searchPath.size();
      // An empty PATH entry is the current directory.
      std::string dir = end > pos ? searchPath.substr(pos, end - pos) : std::string(".");
      std::string candidate = dir;
      candidate += '/';
      candidate += spelling;
      if (isExecutableFile(candidate)) return candidate;
      // Case-insensitive match of the name inside this directory. The
      // directory is a host path; only the last component is resolved.
      if (dir[0] == '/' && dir.find('\\') == std::string::npos) {
        candidate = hostPath(candidate);
        if (isExecutableFile(candidate)) return candidate;
      }
      pos = end + 1;
    }
  }
  return {};
}

// The host paths matching a wildcard argument, sorted; empty when nothing
// matches. The argument is a path as Windows programs expand it: its
// separators may be '\\' and its names ignore case, so the folder is
// translated with hostPath and '*' and '?' in the last component match
// without regard to case. Wildcards in folders fall back to glob(3).
std::vector<std::string> expandWildcards(const std::string& argument) {
  std::vector<std::string> matches;
  size_t cut = argument.find_last_of("\\/");
  std::string folder = cut == std::string::npos ? std::string() : argument.substr(0, cut + 1);
  std::string pattern = cut == std::string::npos ? argument : argument.substr(cut + 1);
  if (pattern.empty()) return matches;
  if (folder.find_first_of("*?") != std::string::npos) {
    std::string hostPattern = hostPath(argument);
    glob_t found;
    if (glob(hostPattern.c_str(), GLOB_NOESCAPE, nullptr, &found) == 0) {
      for (size_t m = 0; m < found.gl_pathc; ++m) matches.emplace_back(found.gl_pathv[m]);
    }
    globfree(&found);
    return matches;  // glob sorts
  }
  std::string hostFolder = folder.empty() ? std::string() : hostPath(folder);
  DIR* dir = opendir(hostFolder.empty() ? "." : hostFolder.c_str());
  if (!dir) return matches;
  // Like a shell, names starting with '.' match only a pattern that does.
  while (dirent* entry = readdir(dir)) {
    if (fnmatch(pattern.c_str(), entry->d_name, FNM_CASEFOLD | FNM_PERIOD | FNM_NOESCAPE) != 0) continue;
    std::string path = hostFolder;
    if (!path.empty() && path.back() != '/') path += '/';
    matches.push_back(path + entry->d_name);
  }
  closedir(dir);
  std::sort(matches.begin(), matches.end());
  return matches;
}

// The CGI meta-variables that describe one request. A program started by a
// request (a server started by "restart" outlives it) gets the web
// server's environment without them.
bool isRequestVariable(std::string_view entry) {
  static const char* const kPrefixes[] = {"HTTP_", "REMOTE_", "CONTENT_", "REQUEST_", "REDIRECT_", "SCRIPT_",
                                          "PATH_INFO=", "PATH_TRANSLATED=", "QUERY_STRING=", "AUTH_TYPE=",
                                          "GATEWAY_INTERFACE=", "SERVER_PROTOCOL=", "HTTPS="};
  for (const char* prefix : kPrefixes) {
    if (entry.substr(0, strlen(prefix)) == prefix) return true;
  }
  return false;
}

// The environment handed to every child: built afresh at each start, since
// a view may set a variable for the child just before it.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!isRequestVariable(*entry)) env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

// Splits and translates a command line; false when it is empty or its
// program cannot be found.
bool prepareCommand(const char* commandLine, bool expandGlobs, PreparedCommand* out) {
  if (!commandLine) return false;
  std::vector<std::string> words = splitCommandLine(commandLine);
  if (words.empty() || words[0].empty()) return false;
  out->program = findProgram(words[0]);
  if (out->program.empty()) return false;
  out->args.clear();
  out->args.push_back(carriesDirectory(words[0]) ? out->program : words[0]);
  for (size_t i = 1; i < words.size(); ++i) {
    std::string arg = isDrivePath(words[i]) ? hostPath(words[i]) : words[i];
    if (expandGlobs && arg.find_first_of("*?") != std::string::npos) {
      std::vector<std::string> matches = expandWildcards(words[i]);
      if (!matches.empty()) {
        for (std::string& m : matches) out->args.push_back(std::move(m));
        continue;
      }
    }
    out->args.push_back(std::move(arg));
  }
  return true;
}

// Spawn attributes shared by every start: signals a CGI may ignore or block
// (SIGPIPE, SIGCHLD) are back to their defaults in the child.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(bool newSession, bool newGroup = false) {
    posix_spawnattr_init(&attr_);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    if (newGroup && !newSession) {
      posix_spawnattr_setpgroup(&attr_, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// File actions: standard input from /dev/null; standard output and error to
// outputFd (or /dev/null when it is -1); every other descriptor closed, so
// no copy of the CGI's standard output or of any open file reaches the child
// (a detached server holding the response open would hang the browser).
class SpawnFiles {
 public:
  explicit SpawnFiles(int outputFd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd < 0) {
      posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions_, outputFd, 1);
    }
    posix_spawn_file_actions_adddup2(&actions_, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  ~SpawnFiles() { posix_spawn_file_actions_destroy(&actions_); }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

pid_t spawn(const PreparedCommand& command, int outputFd, bool newSession, bool newGroup = false) {
  std::vector<char*> argv;
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  SpawnAttributes attributes(newSession, newGroup);
  SpawnFiles files(outputFd);
  std::vector<char*> env = childEnvironment();
  pid_t pid = -1;
  if (posix_spawn(&pid, command.program.c_str(), files.get(), attributes.get(), argv.data(), env.data()) != 0)
    return -1;
  return pid;
}

// spawn() for a child that must not outlive this process: posix_spawn has
// no parent-death signal, so this one forks and sets it in the child before
// the exec. Standard input /dev/null, output and error to outputFd.
pid_t spawnEndingWithParent(const PreparedCommand& command, int outputFd) {
  std::vector<char*> argv;
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env = childEnvironment();
  const pid_t parent = getpid();
  sigset_t all, previous;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent is gone already
    for (int sig : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM}) signal(sig, SIG_DFL);
    int input = open("/dev/null", O_RDONLY);
    if (input < 0 || dup2(input, 0) < 0 || dup2(outputFd, 1) < 0 || dup2(1, 2) < 0) _exit(127);
    closefrom(3);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(command.program.c_str(), argv.data(), env.data());
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

process_outcome_t waitForOutcome(pid_t pid) {
  process_outcome_t outcome;
  outcome.started = true;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return outcome;  // exitStatus stays -1: unknown
  }
  if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}


// Detached children of this process that have not been reaped. Each start
// reaps those that have ended since, so short-lived detached programs do not
// pile up as zombies within one request; only our own children are waited
// for, never "any child".
std::vector<pid_t>& detachedChildren() {
  static std::vector<pid_t> children;
  return children;
}

void reapEndedDetachedChildren() {
  auto& children = detachedChildren();
  for (size_t i = 0; i < children.size();) {
    int status;
    pid_t r = waitpid(children[i], &status, WNOHANG);
    if (r == children[i] || (r < 0 && errno == ECHILD)) {
      children.erase(children.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

}  // namespace

namespace {

// Splits and translates a command line, appends pathArguments (gateway
// paths, translated whatever their form) and starts it; the process id, or
// 0 when it could not be started. Ended detached children are reaped first.
pid_t startCommandLine(const char* commandLine, const std::vector<std::string>& pathArguments, bool newSession,
                       bool newGroup = false) {
  reapEndedDetachedChildren();
  PreparedCommand command;
  if (!prepareCommand(commandLine, false, &command)) return 0;
  for (const std::string& path : pathArguments) command.args.push_back(hostPath(path));
  pid_t pid = spawn(command, -1, newSession, newGroup);
  return pid > 0 ? pid : 0;
}

}  // namespace

std::vector<std::string> expandWildcardArgument(const std::string& argument) { return expandWildcards(argument); }

int StartProcess(const char* commandLine, int detach, int /*reserved*/) {
  pid_t pid = startCommandLine(commandLine, {}, detach != 0);
  if (pid == 0) return 0;
  if (detach) {
    detachedChildren().push_back(pid);
  } else {
    waitForOutcome(pid);
  }
  return static_cast<int>(pid);
}

int startProcessToWaitFor(const char* commandLine) {
  return static_cast<int>(startCommandLine(commandLine, {}, false, true));
}

process_outcome_t waitForProcess(int pid) { return waitForOutcome(static_cast<pid_t>(pid)); }

process_outcome_t waitForProcessUntil(int pid, std::chrono::steady_clock::time_point deadline, bool* overdue) {
  *overdue = false;
  // A descriptor that becomes readable when the child ends (Linux 5.3);
  // without one, a short sleep between looks.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) close(pidfd);
      process_outcome_t outcome;
      outcome.started = true;
      if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
      return outcome;
    }
    if (r < 0 && errno != EINTR) break;  // not our child (any more)
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *overdue = true;
      kill(-static_cast<pid_t>(pid), SIGKILL);  // its own group: the child and what it started
      kill(static_cast<pid_t>(pid), SIGKILL);
      break;
    }
    int wait = static_cast<int>(std::min<long long>(left.count(), 1000));
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      poll(&entry, 1, wait);
    } else {
      usleep(static_cast<useconds_t>(std::min(wait, 10)) * 1000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  return waitForOutcome(static_cast<pid_t>(pid));
}

bool processStillRunning(int pid) {
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  if (r == 0) return true;
  if (r == static_cast<pid_t>(pid)) return false;
  // Reaped already (by the next start's clean-up): it ended.
  return false;
}

int startProcessGroupToWaitFor(const char* commandLine) {
  return static_cast<int>(startCommandLine(commandLine, {}, false, true));
}

namespace {

void takeStatus(int status, process_outcome_t* outcome) {
  outcome->started = true;
  if (WIFEXITED(status)) outcome->exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome->signal = WTERMSIG(status);
}

}  // namespace

bool processHasEnded(int pid, process_outcome_t* outcome) {
  int status = 0;
  pid_t r;
  while ((r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  *outcome = process_outcome_t();
  outcome->started = true;
  if (r == pid) takeStatus(status, outcome);
  return true;  // r < 0: not our child any more; nothing left to wait for
}

void waitForAnyProcess(const std::vector<int>& pids, int timeoutMs) {
  if (timeoutMs <= 0) return;
  // A pidfd becomes readable when its process ends: one poll() over all of
  // them wakes at the first end without reaping anything.
  std::vector<struct pollfd> fds;
  for (int pid : pids) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      // No pidfd (an old kernel): look again a few milliseconds later.
      for (struct pollfd& open : fds) close(open.fd);
      usleep(static_cast<useconds_t>(std::min(timeoutMs, 5)) * 1000);
      return;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  if (!fds.empty()) {
    while (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno == EINTR) {
    }
  }
  for (struct pollfd& open : fds) close(open.fd);
}

double secondsSinceProcessStart() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; the
  // fields before it hold no blank after the command's closing parenthesis.
  char text[1024];
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* field = strrchr(text, ')');
  if (!field) return 0;
  for (int i = 2; i < 22 && field; ++i) field = strchr(field + 1, ' ');
  if (!field) return 0;
  unsigned long long ticks = strtoull(field + 1, nullptr, 10);
  long perSecond = sysconf(_SC_CLK_TCK);
  struct timespec now;
  if (perSecond <= 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  double age = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - static_cast<double>(ticks) / perSecond;
  return age > 0 ? age : 0;
}

process_outcome_t endProcessGroup(int pid) {
  if (pid > 0) kill(-static_cast<pid_t>(pid), SIGKILL);
  return waitForOutcome(static_cast<pid_t>(pid));
}

process_outcome_t runProcess(const char* commandLine, const std::vector<std::string>& pathArguments) {
  pid_t pid = startCommandLine(commandLine, pathArguments, false);
  return pid == 0 ? process_outcome_t{} : waitForOutcome(pid);
}

std::string describeOutcome(const process_outcome_t& outcome) {
  if (!outcome.started) return "could not be started";
  if (outcome.signal) {
    std::string text = "signal " + std::to_string(outcome.signal);
    if (const char* name = strsignal(outcome.signal)) text += std::string(" (") + name + ")";
    return text;
  }
  return "exit status " + std::to_string(outcome.exitStatus);
}

CommandPipe::~CommandPipe() { close(); }

bool CommandPipe::open(const char* commandLine) {
  close();
  PreparedCommand command;
  if (!prepareCommand(commandLine, true, &command)) return false;
  return start(command);
}

bool CommandPipe::openWithArguments(const char* commandLine, const std::vector<std::string>& extraArguments) {
  close();
  PreparedCommand command;
  if (!prepareCommand(commandLine, false, &command)) return false;
  command.args.insert(command.args.end(), extraArguments.begin(), extraArguments.end());
  return start(command);
}

bool CommandPipe::openEndingWithParent(const char* commandLine, const std::vector<std::string>& extraArguments) {
  close();
  PreparedCommand command;
  if (!prepareCommand(commandLine, false, &command)) return false;
  command.args.insert(command.args.end(), extraArguments.begin(), extraArguments.end());
  return start(command, true);
}

int CommandPipe::outputDescriptor() const { return stream_ ? fileno(stream_) : -1; }

void CommandPipe::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool CommandPipe::start(const PreparedCommand& command, bool endsWithParent) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_ = endsWithParent ? spawnEndingWithParent(command, fds[1]) : spawn(command, fds[1], false);
  ::close(fds[1]);
  if (pid_ <= 0) {
    pid_ = -1;
    ::close(fds[0]);
    return false;
  }
  stream_ = fdopen(fds[0], "r");
  if (!stream_) {
    ::close(fds[0]);
    close();
    return false;
  }
  return true;
}

bool CommandPipe::readPiece(char* buffer, int size) {
  if (!buffer || size <= 0) return false;
  buffer[0] = 0;
  if (!stream_ || size < 2) return false;
  return fgets(buffer, size, stream_) != nullptr;
}

int CommandPipe::close() {
  process_outcome_t outcome = closeWithOutcome();
  if (!outcome.started) return -1;
  return outcome.signal ? 128 + outcome.signal : outcome.exitStatus;
}

process_outcome_t CommandPipe::closeWithOutcome() {
  if (stream_) {
    fclose(stream_);  // a command still writing then ends on SIGPIPE
    stream_ = nullptr;
  }
  if (pid_ <= 0) return {};
  process_outcome_t outcome = waitForOutcome(pid_);
  pid_ = -1;
  return outcome;
}

int startDetachedProgram(const std::string& hostProgram, const std::vector<std::string>& arguments, int keptFd) {
  reapEndedDetachedChildren();
  std::vector<char*> argv{const_cast<char*>(hostProgram.c_str())};
  for (const std::string& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Duplicated above 3 first: a dup2 onto itself would keep close-on-exec.
  int kept = keptFd >= 0 ? fcntl(keptFd, F_DUPFD_CLOEXEC, 10) : -1;
  if (keptFd >= 0 && kept < 0) return 0;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  if (kept >= 0) posix_spawn_file_actions_adddup2(&files, kept, 3);
  posix_spawn_file_actions_addclosefrom_np(&files, kept >= 0 ? 4 : 3);
  SpawnAttributes attributes(true);
  std::vector<char*> env = childEnvironment();
  pid_t pid = -1;
  int failed = posix_spawn(&pid, hostProgram.c_str(), &files, attributes.get(), argv.data(), env.data());
  posix_spawn_file_actions_destroy(&files);
  if (kept >= 0) ::close(kept);
  if (failed != 0 || pid <= 0) return 0;
  detachedChildren().push_back(pid);
  return static_cast<int>(pid);
}
