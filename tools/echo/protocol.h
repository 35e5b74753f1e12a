// protocol.h: the bytes of one verification (C-ECHO) conversation: the
// association request, the echo request in a P-DATA-TF, the release, and the
// checks of what the partner answers. No I/O here: the partner is untrusted,
// so every reader takes a complete PDU body whose length was already bounded
// and walks it with bounds-checked reads.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace qxecho {

// PDU types of the upper layer.
enum PduType : uint8_t {
  ASSOCIATE_RQ = 0x01,
  ASSOCIATE_AC = 0x02,
  ASSOCIATE_RJ = 0x03,
  P_DATA_TF = 0x04,
  RELEASE_RQ = 0x05,
  RELEASE_RP = 0x06,
  ABORT = 0x07,
};

// Every PDU starts with type, a reserved byte and a 32-bit big-endian length.
constexpr size_t kPduHeaderSize = 6;
// The largest PDU body accepted from a partner. Our answers are tiny: a
// partner announcing more is broken or hostile, and is not waited for.
constexpr uint32_t kMaxPduBody = 1024 * 1024;
// The largest command set gathered from several fragments.
constexpr size_t kMaxCommandSet = 64 * 1024;
// What we announce as the largest PDU we take.
constexpr uint32_t kOurMaxPduLength = 16384;

// The presentation context we propose: verification in implicit VR little endian.
constexpr uint8_t kContextId = 1;
constexpr uint16_t kEchoMessageId = 1;

// An AE title as the command line gives it is valid when it has 1 to 16
// characters, printable ASCII without backslash, and not only spaces.
bool validAeTitle(const std::string& title);

std::string associateRequest(const std::string& calledAe, const std::string& callingAe);
std::string echoRequest();  // P-DATA-TF with the whole command set
std::string releaseRequest();
std::string abortRequest();

// Why an A-ASSOCIATE-AC body does not give us the verification context; ""
// when context 1 was accepted.
std::string acceptProblem(const std::string& body);
// The words of an A-ASSOCIATE-RJ body: "rejected permanently by the called
// application: called AE title not recognized".
std::string describeReject(const std::string& body);
// The words of an A-ABORT body: "by the partner, reason not specified".
std::string describeAbort(const std::string& body);

// Gathers the command set of one message from the PDVs of P-DATA-TF bodies.
class CommandAssembler {
 public:
  // Adds one P-DATA-TF body; false with *problem set when it is malformed
  // (a PDV that overruns the body, another context, a data set fragment, a
  // command set larger than kMaxCommandSet).
  bool add(const std::string& body, std::string* problem);
  bool complete() const { return complete_; }
  const std::string& commandSet() const { return commandSet_; }

 private:
  std::string commandSet_;
  bool complete_ = false;
};

// Why a command set is not a successful C-ECHO-RSP to our request; "" when it
// is. *status gets the response's status when one was found.
std::string echoResponseProblem(const std::string& commandSet, uint16_t* status);

}  // namespace qxecho
