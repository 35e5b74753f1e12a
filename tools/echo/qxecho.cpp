// qxecho.cpp: a small verification client (C-ECHO SCU) for the installation's
// partner check, CheckSCP.bat.
//   qxecho [-aet AE] [-aec AE] [-to s] [-ta s] [-td s] host port
// Opens an association with the verification context, sends one C-ECHO-RQ
// and releases the association. Exit status 0 when the partner accepted the
// context and answered with status 0x0000; 1 when it did not (one line
// "E: <why>" on standard error, which the check script shows as the reason);
// 2 for a bad command line.
//
// Why not echoscu: a check is one short conversation, and echoscu spends most
// of its time loading its shared libraries; a home page checks every partner
// at once. This program links only the C library dynamically.
//
// The partner is untrusted: every length it sends is bounded before anything
// is read or allocated (see protocol.h), and every wait has a deadline.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kUsage =
    "usage: qxecho [-aet AE] [-aec AE] [-to s] [-ta s] [-td s] host port\n"
    "  -aet, --aetitle AE        calling AE title (default QXECHO)\n"
    "  -aec, --call AE           called AE title (default ANY-SCP)\n"
    "  -to, --timeout s          connect timeout in seconds (default 30)\n"
    "  -ta, --acse-timeout s     association timeout in seconds (default 30)\n"
    "  -td, --dimse-timeout s    C-ECHO and release timeout in seconds (default 30)\n"
    "Exit status 0 when the partner answers the C-ECHO with success, 1 when\n"
    "not (with one line \"E: ...\" on standard error), 2 for a bad command line.\n";

struct Options {
  std::string callingAe = "QXECHO";
  std::string calledAe = "ANY-SCP";
  int connectSeconds = 30;
  int acseSeconds = 30;
  int dimseSeconds = 30;
  std::string host;
  std::string port;
};

// One stage of the conversation with its time limit, named in messages.
struct Phase {
  const char* name;  // "connect", "association", "C-ECHO"
  int seconds;
  Clock::time_point deadline;
};

Phase startPhase(const char* name, int seconds) {
  return {name, seconds, Clock::now() + std::chrono::seconds(seconds)};
}

// The reason a check failed; printed as "E: <text>".
struct Failure {
  std::string text;
  bool timedOut = false;  // the text names the phase that got no answer
};

std::string timeoutText(const Phase& phase) {
  return "no answer within " + std::to_string(phase.seconds) + " s (" + phase.name + ")";
}

// A whole number of seconds from 1 to a day, or -1.
int parseSeconds(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 86400) return -1;
  return static_cast<int>(value);
}

bool validPort(const std::string& text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int value = atoi(text.c_str());
  return value >= 1 && value <= 65535;
}

// Reads the command line into *options; false with *problem set when it is bad.
bool parseCommandLine(int argc, char** argv, Options* options, std::string* problem) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        *problem = "missing " + std::string(what) + " after " + arg;
        return nullptr;
      }
      return argv[++i];
    };
    if (arg == "-aet" || arg == "--aetitle" || arg == "-aec" || arg == "--call") {
      const char* title = value("an AE title");
      if (!title) return false;
      if (!qxecho::validAeTitle(title)) {
        *problem = "bad AE title \"" + std::string(title).substr(0, 40) +
                   "\" (1 to 16 printable characters, no backslash)";
        return false;
      }
      (arg == "-aet" || arg == "--aetitle" ? options->callingAe : options->calledAe) = title;
    } else if (arg == "-to" || arg == "--timeout" || arg == "-ta" || arg == "--acse-timeout" || arg == "-td" ||
               arg == "--dimse-timeout") {
      const char* text = value("a number of seconds");
      if (!text) return false;
      int seconds = parseSeconds(text);
      if (seconds < 0) {
        *problem = "bad timeout \"" + std::string(text).substr(0, 20) + "\" (whole seconds from 1 to 86400)";
        return false;
      }
      int* target = arg == "-to" || arg == "--timeout"        ? &options->connectSeconds
                    : arg == "-ta" || arg == "--acse-timeout" ? &options->acseSeconds
                                                              : &options->dimseSeconds;
      *target = seconds;
    } else if (arg.size() > 1 && arg[0] == '-') {
      *problem = "unknown option " + arg.substr(0, 40);
      return false;
    } else if (positional == 0) {
      options->host = arg;
      ++positional;
    } else if (positional == 1) {
      options->port = arg;
      ++positional;
    } else {
      *problem = "too many arguments";
      return false;
    }
  }
  if (positional < 2) {
    *problem = "host and port are needed";
    return false;
  }
  if (options->host.empty() || options->host.size() > 255) {
    *problem = "bad host name";
    return false;
  }
  if (!validPort(options->port)) {
    *problem = "bad port \"" + options->port.substr(0, 20) + "\" (1 to 65535)";
    return false;
  }
  return true;
}

// Milliseconds left until the deadline, at least 0, for poll().
int millisecondsLeft(const Phase& phase) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(phase.deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 86400000 ? 86400000 : static_cast<int>(left);
}

// Waits until fd is ready for events or the phase's deadline passes.
bool waitReady(int fd, short events, const Phase& phase, Failure* failure) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = poll(&entry, 1, millisecondsLeft(phase));
    if (ready > 0) return true;
    if (ready == 0) {
      failure->text = timeoutText(phase);
      failure->timedOut = true;
      return false;
    }
    if (errno != EINTR) {
      failure->text = std::string("poll failed: ") + strerror(errno);
      return false;
    }
  }
}

// True, with the phase's timeout as the failure, once its deadline has
// passed. Checked before every read and write, not only when one would
// block: a partner that never stops sending (empty P-DATA-TF, say) must not
// keep the check beyond its time.
bool deadlinePassed(const Phase& phase, Failure* failure) {
  if (Clock::now() < phase.deadline) return false;
  failure->text = timeoutText(phase);
  failure->timedOut = true;
  return true;
}

bool sendAll(int fd, const std::string& bytes, const Phase& phase, Failure* failure) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (deadlinePassed(phase, failure)) return false;
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(fd, POLLOUT, phase, failure)) return false;
    } else if (n < 0 && errno != EINTR) {
      failure->text = std::string("network write failed (") + phase.name + "): " + strerror(errno);
      return false;
    }
  }
  return true;
}

// Reads exactly n bytes into out. A partner that closes early is a failure
// named after the phase.
//
// Each read asks for immediate acknowledgements (TCP_QUICKACK, which the
// kernel turns off again by itself): many partners write a PDU's header and
// its body separately with Nagle's algorithm on, so their body waits for our
// acknowledgement of the header, which a delayed ACK would hold back 40 ms.
bool receiveExactly(int fd, char* out, size_t n, const Phase& phase, Failure* failure) {
  size_t done = 0;
  while (done < n) {
    if (deadlinePassed(phase, failure)) return false;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    ssize_t got = recv(fd, out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      failure->text = std::string("the partner closed the connection (") + phase.name + ")";
      return false;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(fd, POLLIN, phase, failure)) return false;
    } else if (errno != EINTR) {
      failure->text = std::string("network read failed (") + phase.name + "): " + strerror(errno);
      return false;
    }
  }
  return true;
}

struct Pdu {
  uint8_t type = 0;
  std::string body;
};

// Reads one whole PDU; its announced length is bounded before the body is read.
bool receivePdu(int fd, const Phase& phase, Pdu* pdu, Failure* failure) {
  if (deadlinePassed(phase, failure)) return false;
  unsigned char header[qxecho::kPduHeaderSize];
  if (!receiveExactly(fd, reinterpret_cast<char*>(header), sizeof header, phase, failure)) return false;
  uint32_t length = static_cast<uint32_t>(header[2]) << 24 | static_cast<uint32_t>(header[3]) << 16 |
                    static_cast<uint32_t>(header[4]) << 8 | header[5];
  if (length > qxecho::kMaxPduBody) {
    failure->text = "PDU of " + std::to_string(length) + " bytes refused (" + phase.name + "; at most 1 MB taken)";
    return false;
  }
  pdu->type = header[0];
  pdu->body.assign(length, '\0');
  return receiveExactly(fd, pdu->body.data(), length, phase, failure);
}

std::string unexpectedPdu(const Pdu& pdu, const Phase& phase) {
  char text[80];
  snprintf(text, sizeof text, "unexpected PDU type 0x%02x (%s)", pdu.type, phase.name);
  return text;
}

// A connected TCP socket to host:port, non-blocking, with TCP_NODELAY, or -1.
int connectTo(const Options& options, Failure* failure) {
  Phase phase = startPhase("connect", options.connectSeconds);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  int rc = getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &addresses);
  if (rc != 0) {
    failure->text = "Association Request Failed: cannot resolve " + options.host.substr(0, 64) + ": " + gai_strerror(rc);
    return -1;
  }
  int connected = -1;
  int lastError = 0;
  for (addrinfo* a = addresses; a && connected < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    if (errno == EINPROGRESS) {
      if (!waitReady(fd, POLLOUT, phase, failure)) {
        close(fd);
        break;  // the deadline is shared by all addresses
      }
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
        connected = fd;
        break;
      }
      lastError = error;
    } else {
      lastError = errno;
    }
    close(fd);
  }
  freeaddrinfo(addresses);
  if (connected < 0 && failure->text.empty())
    failure->text = std::string("Association Request Failed: ") + strerror(lastError ? lastError : ECONNREFUSED);
  return connected;
}

// Association request and its answer: true when the verification context
// was accepted.
bool associate(int fd, const Options& options, Failure* failure) {
  Phase phase = startPhase("association", options.acseSeconds);
  if (!sendAll(fd, qxecho::associateRequest(options.calledAe, options.callingAe), phase, failure)) return false;
  Pdu answer;
  if (!receivePdu(fd, phase, &answer, failure)) {
    if (!failure->timedOut) failure->text = "Association Request Failed: " + failure->text;
    return false;
  }
  switch (answer.type) {
    case qxecho::ASSOCIATE_AC: {
      std::string problem = qxecho::acceptProblem(answer.body);
      if (problem.empty()) return true;
      failure->text = "Association Accepted but not usable: " + problem;
      return false;
    }
    case qxecho::ASSOCIATE_RJ:
      failure->text = "Association Rejected: " + qxecho::describeReject(answer.body);
      return false;
    case qxecho::ABORT:
      failure->text = "Peer aborted Association (" + qxecho::describeAbort(answer.body) + ")";
      return false;
    default:
      failure->text = "Association Request Failed: " + unexpectedPdu(answer, phase);
      return false;
  }
}

// The C-ECHO itself: request out, the whole response command set in.
bool echo(int fd, const Options& options, Failure* failure) {
  Phase phase = startPhase("C-ECHO", options.dimseSeconds);
  if (!sendAll(fd, qxecho::echoRequest(), phase, failure)) return false;
  qxecho::CommandAssembler response;
  while (!response.complete()) {
    Pdu pdu;
    if (!receivePdu(fd, phase, &pdu, failure)) return false;
    if (pdu.type == qxecho::ABORT) {
      failure->text = "Peer aborted Association (" + qxecho::describeAbort(pdu.body) + ")";
      return false;
    }
    if (pdu.type != qxecho::P_DATA_TF) {
      failure->text = unexpectedPdu(pdu, phase);
      return false;
    }
    if (!response.add(pdu.body, &failure->text)) return false;
  }
  uint16_t status = 0;
  failure->text = qxecho::echoResponseProblem(response.commandSet(), &status);
  return failure->text.empty();
}

// Releases the association. The echo has succeeded by now, so a partner that
// closes, aborts or does not answer the release changes nothing.
void release(int fd, const Options& options) {
  Phase phase = startPhase("release", options.dimseSeconds);
  Failure ignored;
  if (!sendAll(fd, qxecho::releaseRequest(), phase, &ignored)) return;
  for (int pdus = 0; pdus < 16; ++pdus) {
    Pdu pdu;
    if (!receivePdu(fd, phase, &pdu, &ignored)) return;
    if (pdu.type == qxecho::RELEASE_RP || pdu.type == qxecho::ABORT) return;
  }
}

// Tells the partner we give up, without waiting for anything.
void abortAssociation(int fd) {
  std::string bytes = qxecho::abortRequest();
  [[maybe_unused]] ssize_t ignored = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int fail(const Failure& failure) {
  fprintf(stderr, "E: %s\n", failure.text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  Options options;
  std::string problem;
  if (!parseCommandLine(argc, argv, &options, &problem)) {
    fprintf(stderr, "E: %s\n%s", problem.c_str(), kUsage);
    return 2;
  }
  Failure failure;
  int fd = connectTo(options, &failure);
  if (fd < 0) return fail(failure);
  if (!associate(fd, options, &failure)) {
    close(fd);
    return fail(failure);
  }
  if (!echo(fd, options, &failure)) {
    abortAssociation(fd);
    close(fd);
    return fail(failure);
  }
  release(fd, options);
  close(fd);
  return 0;
}
