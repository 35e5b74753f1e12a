// echo_client_test.cpp: the build's qxecho, the C-ECHO client of the
// installation's partner check, against DCMTK's storescp, against ports that
// refuse or never answer, and against a scripted partner on 127.0.0.1 that
// answers with malformed or hostile PDUs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

struct EchoRun {
  int exitStatus = -1;
  std::string output;  // standard output and error together
};

EchoRun runEcho(const std::vector<std::string>& args) {
  std::vector<std::string> all{QX_ECHO_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  EchoRun run;
  run.exitStatus = runProgram(all, &run.output, true);
  return run;
}

// --- bytes of the partner's side, written out here rather than borrowed from
// the program under test.

std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

std::string pdu(uint8_t type, const std::string& body) {
  return std::string{static_cast<char>(type), '\0'} + be32(static_cast<uint32_t>(body.size())) + body;
}

std::string item(uint8_t type, const std::string& value) {
  return std::string{static_cast<char>(type), '\0'} + be16(static_cast<uint16_t>(value.size())) + value;
}

// A-ASSOCIATE-AC answering presentation context 1 with result (0 = accepted).
std::string associateAccept(uint8_t result = 0, const std::string& transferSyntax = "1.2.840.10008.1.2") {
  std::string body = be16(1) + be16(0) + "QXPEER          " + "QXECHO          " + std::string(32, '\0');
  body += item(0x10, "1.2.840.10008.3.1.1.1");
  body += item(0x21, std::string{1, 0, static_cast<char>(result), 0} + item(0x40, transferSyntax));
  body += item(0x50, item(0x51, be32(16384)));
  return pdu(0x02, body);
}

std::string element(uint16_t tag, const std::string& value) {
  return le16(0x0000) + le16(tag) + le32(static_cast<uint32_t>(value.size())) + value;
}

// The command set of a C-ECHO-RSP with the given status.
std::string echoResponseCommand(uint16_t status, uint16_t command = 0x8030) {
  std::string elements = element(0x0002, std::string("1.2.840.10008.1.1") + '\0') + element(0x0100, le16(command)) +
                         element(0x0120, le16(1)) + element(0x0800, le16(0x0101)) + element(0x0900, le16(status));
  return element(0x0000, le32(static_cast<uint32_t>(elements.size()))) + elements;
}

// One PDV of presentation context 1; control 0x03 = command, last fragment.
std::string pdv(const std::string& fragment, uint8_t control = 0x03, uint8_t context = 1) {
  return be32(static_cast<uint32_t>(fragment.size() + 2)) + static_cast<char>(context) + static_cast<char>(control) +
         fragment;
}

std::string pdata(const std::string& pdvs) { return pdu(0x04, pdvs); }

// One step of a scripted partner: optionally wait for the client's next PDU,
// then send bytes in the given pieces (each a separate write, so that the
// client sees PDUs split across reads).
struct Step {
  bool awaitPdu;
  std::vector<std::string> pieces;
};

// A partner on 127.0.0.1 that takes one connection and plays its steps. Then
// it closes its side (or, when told to stay silent, keeps it open) and
// reads until the client closes. No wait lasts longer than 20 s, so a broken
// client never hangs the test.
class ScriptedPartner {
 public:
  // flood: written again and again after the steps, as fast as the client
  // takes it, until the client closes or 20 s have passed.
  explicit ScriptedPartner(std::vector<Step> steps, bool staySilent = false, std::string flood = "")
      : steps_(std::move(steps)), staySilent_(staySilent), flood_(std::move(flood)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listenFd_, 4) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { play(); });
  }
  ~ScriptedPartner() {
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) close(listenFd_);
  }
  int port() const { return port_; }

 private:
  static bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 20000) == 1;
  }
  static bool readExactly(int fd, std::string* into, size_t n) {
    into->assign(n, '\0');
    size_t done = 0;
    while (done < n) {
      if (!readable(fd)) return false;
      ssize_t got = read(fd, into->data() + done, n - done);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  static bool readPdu(int fd) {
    std::string header, body;
    if (!readExactly(fd, &header, 6)) return false;
    uint32_t length = static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 24 |
                      static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 16 |
                      static_cast<uint32_t>(static_cast<uint8_t>(header[4])) << 8 | static_cast<uint8_t>(header[5]);
    return length < 65536 && readExactly(fd, &body, length);
  }
  void play() {
    if (!readable(listenFd_)) return;
    int fd = accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    for (const Step& step : steps_) {
      if (step.awaitPdu && !readPdu(fd)) break;
      for (const std::string& piece : step.pieces) {
        if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the client read each piece alone
      }
    }
    if (!flood_.empty()) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until &&
             send(fd, flood_.data(), flood_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(flood_.size())) {
      }
    }
    if (!staySilent_) shutdown(fd, SHUT_WR);
    char sink[4096];
    while (readable(fd) && read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  }

  std::vector<Step> steps_;
  bool staySilent_;
  std::string flood_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The first "E: " line of an output, or "<<none>>".
std::string errorLine(const std::string& output) {
  size_t at = output.rfind("E: ", 0) == 0 ? 0 : output.find("\nE: ");
  if (at == std::string::npos) return "<<none>>";
  if (at > 0) ++at;
  return output.substr(at, output.find('\n', at) - at);
}

TEST(EchoClientTest, AnswersFromStorescpAndRefusals) {
  TempDir dir;
  StoreScp live("QXECHOTEST", dir.path());
  ASSERT_TRUE(live.started());
  StoreScp refusing("QXECHOTEST", dir.path(), 0, {"--refuse"});
  ASSERT_TRUE(refusing.started());
  int closedPort = freeLoopbackPort();
  ASSERT_FALSE(acceptsOnLoopback(closedPort));
  HungListener hung;
  ASSERT_GT(hung.port(), 0);

  struct Case {
    std::vector<std::string> args;
    int exitStatus;
    std::string error;
  };
  const std::string livePort = std::to_string(live.port());
  const std::vector<Case> cases = {
      {{"-aet", "QXPORTAL", "-aec", "QXECHOTEST", "127.0.0.1", livePort}, 0, "<<none>>"},
      {{"-aec", "QXECHOTEST", "-to", "5", "-ta", "5", "-td", "5", "localhost", livePort}, 0, "<<none>>"},
      {{"127.0.0.1", std::to_string(closedPort)}, 1, "E: Association Request Failed: Connection refused"},
      {{"-to", "1", "-ta", "1", "-td", "1", "127.0.0.1", std::to_string(hung.port())},
       1,
       "E: no answer within 1 s (association)"},
      {{"127.0.0.1", std::to_string(refusing.port())},
       1,
       "E: Association Rejected: rejected permanently by the called application: no reason given"},
      {{"127.0.0.1"}, 2, "E: host and port are needed"},
      {{"127.0.0.1", "70000"}, 2, "E: bad port \"70000\" (1 to 65535)"},
      {{"-aec", "SEVENTEEN-CHARS-X", "127.0.0.1", livePort},
       2,
       "E: bad AE title \"SEVENTEEN-CHARS-X\" (1 to 16 printable characters, no backslash)"},
      {{"-ta", "0", "127.0.0.1", livePort}, 2, "E: bad timeout \"0\" (whole seconds from 1 to 86400)"},
  };
  for (const Case& c : cases) {
    EchoRun run = runEcho(c.args);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.args.back() << ": " << run.output;
    EXPECT_EQ(errorLine(run.output), c.error) << run.output;
  }
  EXPECT_TRUE(live.running());
}

// A partner that answers with malformed or hostile PDUs: the check fails with
// one reason line and never crashes; well-formed answers split across
// several PDUs and TCP reads still make a successful check.
TEST(EchoClientTest, MalformedAnswersFailCleanly) {
  const std::string response = echoResponseCommand(0x0000);
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int exitStatus;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"abort instead of accept", {{true, {pdu(0x07, std::string{0, 0, 2, 1})}}}, 1,
       "E: Peer aborted Association (by the partner's association service, unrecognized PDU)"},
      {"truncated accept", {{true, {associateAccept().substr(0, 40)}}}, 1,
       "E: Association Request Failed: the partner closed the connection (association)"},
      {"huge length", {{true, {std::string{2, 0} + be32(0xfffffff0u)}}}, 1,
       "E: Association Request Failed: PDU of 4294967280 bytes refused (association; at most 1 MB taken)"},
      {"unknown PDU type", {{true, {pdu(0x09, "abcd")}}}, 1,
       "E: Association Request Failed: unexpected PDU type 0x09 (association)"},
      {"accept shorter than its fixed part", {{true, {pdu(0x02, std::string(20, 'x'))}}}, 1,
       "E: Association Accepted but not usable: association accept too short"},
      {"accept item overrunning the PDU",
       {{true, {pdu(0x02, std::string(68, '\0') + std::string{0x21, 0} + be16(500) + "xx")}}}, 1,
       "E: Association Accepted but not usable: association accept item overruns the PDU"},
      {"context not accepted", {{true, {associateAccept(3)}}}, 1,
       "E: Association Accepted but not usable: verification context abstract syntax not supported"},
      {"foreign transfer syntax", {{true, {associateAccept(0, "1.2.840.10008.1.2.1")}}}, 1,
       "E: Association Accepted but not usable: verification context accepted with transfer syntax "
       "1.2.840.10008.1.2.1, which was not proposed"},
      {"reject from the presentation service", {{true, {pdu(0x03, std::string{0, 2, 3, 1})}}}, 1,
       "E: Association Rejected: rejected transiently by the partner's presentation service: temporary congestion"},
      {"failure status", {{true, {associateAccept()}}, {true, {pdata(pdv(echoResponseCommand(0x0110)))}}}, 1,
       "E: C-ECHO status 0x0110"},
      {"another command", {{true, {associateAccept()}}, {true, {pdata(pdv(echoResponseCommand(0, 0x8001)))}}}, 1,
       "E: unexpected command 0x8001 instead of a C-ECHO response"},
      {"fragment overrunning the PDU",
       {{true, {associateAccept()}}, {true, {pdata(be32(0x7fffffff) + std::string{1, 3} + "x")}}}, 1,
       "E: malformed P-DATA-TF (a fragment overruns the PDU)"},
      {"element overrunning the command",
       {{true, {associateAccept()}}, {true, {pdata(pdv(le16(0) + le16(0x0100) + le32(1000) + "xx"))}}}, 1,
       "E: malformed C-ECHO response (an element overruns it)"},
      {"data set fragment", {{true, {associateAccept()}}, {true, {pdata(pdv(response, 0x02))}}}, 1,
       "E: unexpected data set fragment in the C-ECHO response"},
      {"other presentation context", {{true, {associateAccept()}}, {true, {pdata(pdv(response, 0x03, 3))}}}, 1,
       "E: P-DATA-TF on presentation context 3, not 1"},
      {"abort instead of the response", {{true, {associateAccept()}}, {true, {pdu(0x07, std::string(4, '\0'))}}}, 1,
       "E: Peer aborted Association (by the partner's application)"},
      {"closed before the response", {{true, {associateAccept()}}, {true, {}}}, 1,
       "E: the partner closed the connection (C-ECHO)"},
      {"response split over PDUs and reads",
       {{true, {associateAccept().substr(0, 3), associateAccept().substr(3)}},
        {true,
         {pdata(pdv(response.substr(0, 7), 0x01)).substr(0, 9), pdata(pdv(response.substr(0, 7), 0x01)).substr(9),
          pdata(pdv(response.substr(7, 20), 0x01) + pdv(response.substr(27), 0x03))}},
        {true, {pdu(0x06, std::string(4, '\0'))}}},
       0, "<<none>>"},
      {"partner closing instead of the release",
       {{true, {associateAccept()}}, {true, {pdata(pdv(response))}}, {true, {}}}, 0, "<<none>>"},
  };
  for (const Case& c : cases) {
    ScriptedPartner partner(c.steps);
    ASSERT_GT(partner.port(), 0);
    EchoRun run = runEcho({"-to", "5", "-ta", "5", "-td", "5", "127.0.0.1", std::to_string(partner.port())});
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.name << ": " << run.output;
    EXPECT_EQ(errorLine(run.output), c.error) << c.name;
  }
}

// A partner that accepts the association and then never answers the echo.
TEST(EchoClientTest, SilentAfterAcceptTimesOutInTheEcho) {
  ScriptedPartner partner({{true, {associateAccept()}}}, true);
  ASSERT_GT(partner.port(), 0);
  EchoRun run = runEcho({"-to", "1", "-ta", "1", "-td", "1", "127.0.0.1", std::to_string(partner.port())});
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(errorLine(run.output), "E: no answer within 1 s (C-ECHO)");
}

// A partner that accepts and then streams empty P-DATA-TF PDUs without
// end: each one arrives at once, so only a deadline checked on every read
// ends the check. Had it not held, the partner's own 20 s limit would end the
// stream and the client would report the closed connection instead.
TEST(EchoClientTest, EndlessEmptyPdataKeepsTheDeadline) {
  ScriptedPartner partner({{true, {associateAccept()}}, {true, {}}}, false, pdata(""));
  ASSERT_GT(partner.port(), 0);
  auto started = std::chrono::steady_clock::now();
  EchoRun run = runEcho({"-to", "5", "-ta", "5", "-td", "5", "127.0.0.1", std::to_string(partner.port())});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(run.exitStatus, 1) << run.output;
  EXPECT_EQ(errorLine(run.output), "E: no answer within 5 s (C-ECHO)") << "after " << seconds << " s";
  std::printf("endless empty P-DATA-TF: ended after %.1f s\n", seconds);
}

// The installation's check script without qxecho falls back to DCMTK's
// echoscu, which ends with status 0 after some failures it reports: against
// partners that abort, reject or fail the echo the script reads what
// echoscu prints and writes the partner down, with echoscu's words.
TEST(EchoClientTest, CheckScriptWithEchoscuReadsWhatItPrints) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* reason;  // a piece of the log's "why: " line
  };
  const std::vector<Case> cases = {
      {"abort instead of the response", {{true, {associateAccept()}}, {true, {pdu(0x07, std::string(4, '\0'))}}},
       "Peer aborted"},
      {"abort instead of accept", {{true, {pdu(0x07, std::string{0, 0, 2, 1})}}}, "Peer aborted"},
      {"reject", {{true, {pdu(0x03, std::string{0, 1, 1, 1})}}}, "Association Rejected"},
      {"failure status", {{true, {associateAccept()}}, {true, {pdata(pdv(echoResponseCommand(0x0110)))}}},
       "Failed"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPartner partner(c.steps);
    ASSERT_GT(partner.port(), 0);
    std::string log = dir.file("check.log");
    // No QX_ECHO, no qxecho beside the script or on PATH: echoscu checks.
    std::string output;
    EXPECT_EQ(runProgram({"env", "-i", "PATH=" + std::string(QX_SOURCE_DIR) + "/install/bin:/usr/bin:/bin",
                          "CheckSCP.bat", "QXPEER", "127.0.0.1", std::to_string(partner.port()), log},
                         &output, true),
              0)
        << output;
    std::string written = readFile(log);
    EXPECT_EQ(written.rfind("1\nwhy: ", 0), 0u) << written;
    EXPECT_NE(written.find(c.reason), std::string::npos) << written;
  }
}

}  // namespace
