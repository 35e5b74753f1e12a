// protocol.cpp: encoding our side of a C-ECHO and checking the partner's.
#include "protocol.h"

#include <cstdio>

namespace qxecho {

namespace {

// The UIDs below are sent as plain text without a trailing NUL, except where echoRequest pads the
// affected class to an even length.
const char* const kApplicationContext = "1.2.840.10008.3.1.1.1";
const char* const kVerificationClass = "1.2.840.10008.1.1";
const char* const kImplicitLittleEndian = "1.2.840.10008.1.2";
// This program's own implementation class UID (a fixed 2.25 UUID-derived
// number) and version name, announced in every association request.
const char* const kImplementationClass = "2.25.112452733673927366654811607318389484414";
const char* const kImplementationVersion = "QXECHO";

// Command field values and tags of the command group.
constexpr uint16_t kEchoRq = 0x0030;
// The response command field is the request's 0x0030 with bit 0x8000 set; echoResponseProblem
// compares against it.
constexpr uint16_t kEchoRsp = 0x8030;
constexpr uint16_t kNoDataSet = 0x0101;
constexpr uint16_t kTagGroupLength = 0x0000;
constexpr uint16_t kTagAffectedClass = 0x0002;
constexpr uint16_t kTagCommandField = 0x0100;
constexpr uint16_t kTagMessageId = 0x0110;
constexpr uint16_t kTagRespondedId = 0x0120;
constexpr uint16_t kTagDataSetType = 0x0800;
constexpr uint16_t kTagStatus = 0x0900;

// The fixed part of an A-ASSOCIATE-AC body before its items: protocol
// version, reserved, two AE titles and 32 reserved bytes.
constexpr size_t kAssociateFixedPart = 68;

// Upper-layer PDU and item headers are big-endian, so the high byte is written first; putU32be
// likewise writes the high half first.
void putU16be(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void putU32be(std::string& out, uint32_t v) {
  putU16be(out, static_cast<uint16_t>(v >> 16));
  putU16be(out, static_cast<uint16_t>(v & 0xffff));
}

// Command set elements are little-endian, so the low byte comes first; putU32le writes the low
// half first.
void putU16le(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void putU32le(std::string& out, uint32_t v) {
  putU16le(out, static_cast<uint16_t>(v & 0xffff));
  putU16le(out, static_cast<uint16_t>(v >> 16));
}

// A whole PDU: header with type and length, then the body.
std::string pdu(PduType type, const std::string& body) {
  std::string out;
  out += static_cast<char>(type);
  out += '\0';
  // The length counts only the body, not the six header bytes (type, reserved, length) that
  // kPduHeaderSize describes.
  putU32be(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// An item or sub-item of the association request: type, reserved, 16-bit length.
std::string item(uint8_t type, const std::string& value) {
  std::string out;
  out += static_cast<char>(type);
  out += '\0';
  // Values passed here stay well below 65536 bytes, so the 16-bit length holds their size.
  putU16be(out, static_cast<uint16_t>(value.size()));
  return out + value;
}

// AE titles fill a fixed 16-byte field: longer titles are cut at 16 and shorter ones padded with
// spaces, so "ANY-SCP" gets 9 trailing spaces.
std::string paddedAe(const std::string& title) {
  std::string out = title.substr(0, 16);
  out.resize(16, ' ');
  return out;
}

// Bounds-checked reading of a byte string: a read past the end yields zeros
// and marks the reader failed, so callers check ok() once after a group of
// reads.
class Reader {
 public:
  // end is clamped to the string's size, so a Reader over a sub-range never reaches past the
  // bytes; a start beyond that end makes the reader fail before any read.
  explicit Reader(const std::string& bytes, size_t start = 0, size_t end = std::string::npos)
      : bytes_(bytes), at_(start), end_(end > bytes.size() ? bytes.size() : end) {
    if (at_ > end_) ok_ = false;
  }
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  // A failed reader reports nothing remaining, so every `while (remaining() > 0)` loop ends after
  // the first overrun.
  size_t remaining() const { return ok_ ? end_ - at_ : 0; }
  uint8_t u8() { return take(1) ? byte(at_ - 1) : 0; }
  // take() has already advanced at_, so the two bytes just taken sit at at_ - 2 and at_ - 1.
  uint16_t u16be() { return take(2) ? static_cast<uint16_t>(byte(at_ - 2) << 8 | byte(at_ - 1)) : 0; }
  uint16_t u16le() { return take(2) ? static_cast<uint16_t>(byte(at_ - 1) << 8 | byte(at_ - 2)) : 0; }
  uint32_t u32be() {
    // The first half is read in its own statement because the two operands of | may be evaluated
    // in either order, which would swap the halves.
    uint32_t high = u16be();
    return high << 16 | u16be();
  }
  uint32_t u32le() {
    // As in u32be, the low half is read first in a separate statement to fix the order of the two
    // reads.
    uint32_t low = u16le();
    return static_cast<uint32_t>(u16le()) << 16 | low;
  }
  // n bytes as a string, or "" when fewer remain.
  std::string text(size_t n) { return take(n) ? bytes_.substr(at_ - n, n) : std::string(); }
  bool skip(size_t n) { return take(n); }

 private:
  bool take(size_t n) {
    // Comparing n with end_ - at_ rather than at_ + n with end_ avoids overflow for huge n; once
    // failed, even take(0) fails.
    if (!ok_ || n > end_ - at_) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  uint8_t byte(size_t i) const { return static_cast<uint8_t>(bytes_[i]); }
  // Only a reference is held, so the string must outlive the reader; acceptProblem's inner Reader
  // shares the same body.
  const std::string& bytes_;
  size_t at_;
  size_t end_;
  bool ok_ = true;
};

// A UID as sent on the wire, without the trailing NUL or space some peers pad with.
std::string trimmedUid(std::string uid) {
  while (!uid.empty() && (uid.back() == '\0' || uid.back() == ' ')) uid.pop_back();
  return uid;
}

// A value shown in a message: printable ASCII, at most 64 characters.
std::string printable(const std::string& value) {
  std::string out;
  for (char c : value.substr(0, 64)) out += c >= 0x20 && c < 0x7f ? c : '?';
  return out;
}

// Result 0 means acceptance and is handled by the caller before it asks for words.
const char* contextResultWords(uint8_t result) {
  switch (result) {
    case 1: return "rejected by the partner";
    case 2: return "rejected without a reason";
    case 3: return "abstract syntax not supported";
    case 4: return "transfer syntax not supported";
    default: return "unknown result";
  }
}

// One implicit VR little endian element of the command group.
void putElement(std::string& out, uint16_t element, const std::string& value) {
  // Command elements always belong to group 0x0000; implicit VR puts the 32-bit length straight
  // after the tag, with no VR field.
  putU16le(out, 0x0000);
  putU16le(out, element);
  putU32le(out, static_cast<uint32_t>(value.size()));
  out += value;
}

// A US value is two little-endian bytes, so 0x0030 becomes 30 00.
std::string us(uint16_t v) {
  std::string out;
  putU16le(out, v);
  return out;
}

}  // namespace

bool validAeTitle(const std::string& title) {
  // For example, "" and a 17-character title fail here, "   " fails as only spaces, and "A\B"
  // fails on the backslash.
  if (title.empty() || title.size() > 16) return false;
  bool onlySpaces = true;
  for (char c : title) {
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    if (c != ' ') onlySpaces = false;
  }
  return !onlySpaces;
}

std::string associateRequest(const std::string& calledAe, const std::string& callingAe) {
  std::string body;
  putU16be(body, 0x0001);  // protocol version
  putU16be(body, 0x0000);
  body += paddedAe(calledAe);
  body += paddedAe(callingAe);
  // These 32 zeros complete the 68-byte fixed part (2 + 2 + 16 + 16 + 32) that acceptProblem skips
  // in the answer.
  body.append(32, '\0');
  body += item(0x10, kApplicationContext);
  std::string context;
  // A presentation context item starts with its id and three reserved bytes, followed by the
  // abstract syntax sub-item (0x30) and the one transfer syntax proposed (0x40).
  context += static_cast<char>(kContextId);
  context.append(3, '\0');
  context += item(0x30, kVerificationClass);
  context += item(0x40, kImplicitLittleEndian);
  body += item(0x20, context);
  std::string maxLength;
  putU32be(maxLength, kOurMaxPduLength);
  // The user information item 0x50 nests three sub-items, each with its own header from item():
  // maximum length 0x51, implementation class 0x52 and version 0x55.
  body += item(0x50, item(0x51, maxLength) + item(0x52, kImplementationClass) + item(0x55, kImplementationVersion));
  return pdu(ASSOCIATE_RQ, body);
}

std::string echoRequest() {
  std::string elements;
  std::string affectedClass = kVerificationClass;
  // The verification class UID has 17 characters, so one NUL makes it 18.
  if (affectedClass.size() % 2) affectedClass += '\0';  // UI values are padded to even length with NUL
  putElement(elements, kTagAffectedClass, affectedClass);
  putElement(elements, kTagCommandField, us(kEchoRq));
  putElement(elements, kTagMessageId, us(kEchoMessageId));
  putElement(elements, kTagDataSetType, us(kNoDataSet));
  std::string groupLength;
  // The group length counts the elements that follow it: 8 + 18 for the affected class and 8 + 2
  // for each of the three US elements, 56 in all.
  putU32le(groupLength, static_cast<uint32_t>(elements.size()));
  std::string commandSet;
  putElement(commandSet, kTagGroupLength, groupLength);
  commandSet += elements;

  std::string pdv;
  // The PDV length also covers the context id and control byte: 8 + 4 + 56 = 68 command bytes plus
  // 2 gives 70.
  putU32be(pdv, static_cast<uint32_t>(commandSet.size() + 2));
  pdv += static_cast<char>(kContextId);
  // Bit 0 marks a command fragment and bit 1 the last one; CommandAssembler::add tests the same
  // bits in the answer.
  pdv += '\x03';  // command, last fragment
  pdv += commandSet;
  return pdu(P_DATA_TF, pdv);
}

// Release and abort bodies are four zero bytes; for the abort these are the reserved, source and
// reason bytes that describeAbort reads.
std::string releaseRequest() { return pdu(RELEASE_RQ, std::string(4, '\0')); }

std::string abortRequest() { return pdu(ABORT, std::string(4, '\0')); }

std::string acceptProblem(const std::string& body) {
  Reader reader(body);
  if (!reader.skip(kAssociateFixedPart)) return "association accept too short";
  bool answered = false;
  // A tail of one to three bytes fails the header reads, and skip(length) on the failed reader
  // then reports an overrun.
  while (reader.remaining() > 0) {
    uint8_t type = reader.u8();
    reader.skip(1);
    uint16_t length = reader.u16be();
    size_t valueStart = reader.at();
    if (!reader.skip(length)) return "association accept item overruns the PDU";
    // Only presentation context answers (0x21) matter; every other item is stepped over whole by
    // the skip above.
    if (type != 0x21) continue;
    Reader context(body, valueStart, valueStart + length);
    uint8_t id = context.u8();
    context.skip(1);
    uint8_t result = context.u8();
    context.skip(1);
    if (!context.ok()) return "association accept with a truncated presentation context";
    if (id != kContextId) continue;
    answered = true;
    // For example, result 3 yields "verification context abstract syntax not supported".
    if (result != 0) return std::string("verification context ") + contextResultWords(result);
    // The accepted transfer syntax must be the one we proposed.
    while (context.remaining() > 0) {
      uint8_t subType = context.u8();
      context.skip(1);
      uint16_t subLength = context.u16be();
      std::string value = context.text(subLength);
      if (!context.ok()) return "association accept with a truncated transfer syntax";
      // Only the transfer syntax sub-item is compared, after trimming NUL or space padding; other
      // sub-items are read and ignored.
      if (subType == 0x40 && trimmedUid(value) != kImplicitLittleEndian)
        return "verification context accepted with transfer syntax " + printable(trimmedUid(value)) +
               ", which was not proposed";
    }
  }
  // An accept that lists no context with our id is a problem even when every item parsed.
  return answered ? std::string() : "the partner did not answer the verification context";
}

std::string describeReject(const std::string& body) {
  Reader reader(body);
  // Layout: reserved, result, source, reason. Result 1, source 1, reason 7 yields "rejected
  // permanently by the called application: called AE title not recognized"; an unknown source
  // keeps "reason N".
  reader.skip(1);
  uint8_t result = reader.u8();
  uint8_t source = reader.u8();
  uint8_t reason = reader.u8();
  if (!reader.ok()) return "(reject PDU too short)";
  std::string words = result == 1 ? "rejected permanently" : result == 2 ? "rejected transiently" : "rejected";
  std::string why = "reason " + std::to_string(reason);
  switch (source) {
    case 1:
      words += " by the called application";
      if (reason == 1) why = "no reason given";
      if (reason == 2) why = "application context name not supported";
      if (reason == 3) why = "calling AE title not recognized";
      if (reason == 7) why = "called AE title not recognized";
      break;
    case 2:
      words += " by the partner's association service";
      if (reason == 1) why = "no reason given";
      if (reason == 2) why = "protocol version not supported";
      break;
    case 3:
      words += " by the partner's presentation service";
      if (reason == 1) why = "temporary congestion";
      if (reason == 2) why = "local limit exceeded";
      break;
    default:
      break;
  }
  return words + ": " + why;
}

std::string describeAbort(const std::string& body) {
  Reader reader(body);
  reader.skip(2);
  uint8_t source = reader.u8();
  uint8_t reason = reader.u8();
  if (!reader.ok()) return "(abort PDU too short)";
  // With source 0 the reason byte is not reported.
  if (source == 0) return "by the partner's application";
  static const char* const kReasons[] = {"reason not specified",       "unrecognized PDU",
                                         "unexpected PDU",             "reason 3",
                                         "unrecognized PDU parameter", "unexpected PDU parameter",
                                         "invalid PDU parameter value"};
  std::string words = "by the partner's association service";
  // The table has seven entries, so reasons 0 to 6 index it; reason 6 gives "invalid PDU parameter
  // value" and 9 gives "reason 9".
  return words + ", " + (reason < 7 ? kReasons[reason] : "reason " + std::to_string(reason));
}

// commandSet_ and complete_ persist across calls, so one assembler gathers exactly one message; an
// empty body adds nothing and succeeds.
bool CommandAssembler::add(const std::string& body, std::string* problem) {
  Reader reader(body);
  while (reader.remaining() > 0) {
    uint32_t length = reader.u32be();
    // A PDV length counts the context and control bytes, so it must be at least 2; once it is
    // checked against what remains, text(length - 2) cannot fail.
    if (!reader.ok() || length < 2 || length > reader.remaining()) {
      *problem = "malformed P-DATA-TF (a fragment overruns the PDU)";
      return false;
    }
    uint8_t context = reader.u8();
    uint8_t control = reader.u8();
    std::string fragment = reader.text(length - 2);
    if (context != kContextId) {
      *problem = "P-DATA-TF on presentation context " + std::to_string(context) + ", not " + std::to_string(kContextId);
      return false;
    }
    if (!(control & 0x01)) {
      *problem = "unexpected data set fragment in the C-ECHO response";
      return false;
    }
    if (complete_) {
      *problem = "command fragment after the complete C-ECHO response";
      return false;
    }
    if (commandSet_.size() + fragment.size() > kMaxCommandSet) {
      *problem = "C-ECHO response command set larger than 64 KB";
      return false;
    }
    commandSet_ += fragment;
    // Only the last-fragment bit ends gathering; the caller keeps reading PDUs until then.
    if (control & 0x02) complete_ = true;
  }
  return true;
}

std::string echoResponseProblem(const std::string& commandSet, uint16_t* status) {
  Reader reader(commandSet);
  bool haveCommand = false, haveStatus = false;
  // A missing responded-id element leaves the default, so its absence is accepted.
  uint16_t command = 0, respondedId = kEchoMessageId;
  while (reader.remaining() > 0) {
    uint16_t group = reader.u16le();
    uint16_t element = reader.u16le();
    uint32_t length = reader.u32le();
    if (!reader.ok() || length > reader.remaining()) return "malformed C-ECHO response (an element overruns it)";
    if (group != 0x0000) return "malformed C-ECHO response (an element outside the command group)";
    std::string value = reader.text(length);
    bool isUs = element == kTagCommandField || element == kTagStatus || element == kTagRespondedId;
    // Because each of these three US elements must be exactly 2 bytes, field.u16le() below always
    // succeeds; other elements are read and ignored.
    if (isUs && length != 2) return "malformed C-ECHO response (a US element of length " + std::to_string(length) + ")";
    Reader field(value);
    if (element == kTagCommandField) {
      command = field.u16le();
      haveCommand = true;
    } else if (element == kTagStatus) {
      *status = field.u16le();
      haveStatus = true;
    } else if (element == kTagRespondedId) {
      respondedId = field.u16le();
    }
  }
  // The checks run in a fixed order: command field, responded id, status presence, then status
  // value.
  if (!haveCommand) return "C-ECHO response without a command field";
  if (command != kEchoRsp) {
    char text[64];
    snprintf(text, sizeof text, "unexpected command 0x%04x instead of a C-ECHO response", command);
    return text;
  }
  if (respondedId != kEchoMessageId) return "C-ECHO response to another message id " + std::to_string(respondedId);
  if (!haveStatus) return "C-ECHO response without a status";
  if (*status != 0) {
    char text[32];
    snprintf(text, sizeof text, "C-ECHO status 0x%04x", *status);
    return text;
  }
  return {};
}

}  // namespace qxecho
