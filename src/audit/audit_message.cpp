// audit_message.cpp: the XML text of a DICOM audit message.
#include "audit/audit_message.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

// Builds the three attributes of a coded element from one audit_code_t, each value escaped.
// auditMessageXml uses it for EventID, EventTypeCode and ParticipantObjectIDTypeCode, and
// readAuditRecord later reads their originalText back.
std::string codedAttributes(const audit_code_t& c) {
  return "csd-code=\"" + xmlEscape(c.code) + "\" codeSystemName=\"" + xmlEscape(c.scheme) + "\" originalText=\"" +
         xmlEscape(c.meaning) + "\"";
}

// The standard base64 alphabet, indexed by a 6-bit value from 0 to 63 in base64Encode.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string utcTimestamp(int fractionDigits) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  // Any fractionDigits other than 6 gives milliseconds. Example: tv_nsec 123456789 gives 123456
  // with 6 digits and 123 otherwise.
  const long fraction = fractionDigits == 6 ? now.tv_nsec / 1000 : now.tv_nsec / 1000000;
  char text[80];
  // The precision argument of %0*ld zero-pads the fraction to 6 or 3 digits, so 45 milliseconds
  // prints as ".045".
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%0*ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fractionDigits == 6 ? 6 : 3, fraction);
  return text;
}

std::string hostNameOr(const char* fallback) {
  char host[256] = {0};
  // The buffer is zeroed and gethostname gets one byte less than its size, so the name stays
  // NUL-terminated even when truncated. A failed call or an empty name yields fallback.
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return fallback;
  return host;
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      // Bytes 0x80 and above, as in UTF-8 text, are copied unchanged. Only bytes below 0x20, other
      // than newline, carriage return and tab, become '?'.
      default:
        // Other control characters are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20) out += '?';
        else out += c;
    }
  }
  return out;
}

std::string base64Encode(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  // Each full group of three bytes becomes four characters: the 24-bit value is cut into four
  // 6-bit indices, most significant first.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // With one or two bytes left over, the missing bytes count as zero. One byte gives two
  // characters plus "==", two bytes give three plus "=". Example: "M" (0x4D) gives v 0x4D0000 and
  // indices 19 and 16, so the output is "TQ==".
  if (i < bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  // '=' and every other character outside the alphabet are skipped, so padding, line breaks and
  // spaces are ignored.
  for (char c : text) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    // Bits that shift out of the top of value are lost without harm, since only the low pending
    // bits are read.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    // A byte is emitted as soon as eight bits are pending, and leftover bits at the end are
    // dropped. Example "TQ==": T (19) then Q (16) give 12 bits, so one byte (value >> 4) & 0xff =
    // 77, that is 0x4D.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xff);
    }
  }
  return out;
}

audit_code_t dcmCode(const char* code, const char* meaning) { return {code, "DCM", meaning}; }

audit_object_t patientObject(const std::string& patientId, const std::string& patientName) {
  audit_object_t o;
  // typeCode 1 with role 1 is a person in the patient role, per the codes listed in
  // audit_object_t. The ID type is the RFC-3881 code "2".
  o.typeCode = 1;
  o.typeCodeRole = 1;
  o.idType = {"2", "RFC-3881", "Patient Number"};
  o.id = patientId;
  o.name = patientName;
  return o;
}

audit_object_t studyObject(const std::string& studyUid) {
  audit_object_t o;
  o.typeCode = 2;
  o.typeCodeRole = 3;
  o.idType = dcmCode("110180", "Study Instance UID");
  o.id = studyUid;
  return o;
}

audit_object_t targetObject(const std::string& aeTitleOrDirectory, bool isDirectory) {
  audit_object_t o;
  // typeCodeRole stays 0 here, so auditMessageXml leaves out the ParticipantObjectTypeCodeRole
  // attribute for targets.
  o.typeCode = 2;
  o.idType = isDirectory ? audit_code_t{"12", "RFC-3881", "URI"} : dcmCode("110182", "Node ID");
  o.id = aeTitleOrDirectory;
  o.name = isDirectory ? "Export directory" : "Destination AE title";
  return o;
}

audit_object_t queryObject(const std::string& queryText) {
  audit_object_t o;
  o.typeCode = 2;
  o.typeCodeRole = 24;
  o.idType = dcmCode("110181", "SOP Class UID");
  // The console's queries are no DICOM query: they search its own index.
  o.id = "qxportal-query";
  // A non-empty query makes auditMessageXml write a base64 ParticipantObjectQuery instead of a
  // name.
  o.query = queryText;
  return o;
}

std::string auditMessageXml(const audit_event_t& e) {
  // The same host string names both the console participant's network access point and the audit
  // source.
  const std::string host = e.sourceId.empty() ? hostNameOr("localhost") : e.sourceId;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AuditMessage>";
  x += "<EventIdentification EventActionCode=\"";
  // The action code is a single character, written without escaping.
  x += e.actionCode;
  // An empty dateTime is replaced by the current UTC time with milliseconds.
  x += "\" EventDateTime=\"" + xmlEscape(e.dateTime.empty() ? utcTimestamp(3) : e.dateTime) +
       "\" EventOutcomeIndicator=\"" + std::to_string(e.outcome) + "\">";
  x += "<EventID " + codedAttributes(e.eventId) + "/>";
  for (const audit_code_t& t : e.eventTypes) x += "<EventTypeCode " + codedAttributes(t) + "/>";
  if (!e.outcomeDescription.empty())
    x += "<EventOutcomeDescription>" + xmlEscape(e.outcomeDescription) + "</EventOutcomeDescription>";
  x += "</EventIdentification>";
  // The person who asked, from where.
  x += "<ActiveParticipant UserID=\"" + xmlEscape(e.user.empty() ? "anonymous" : e.user) +
       "\" UserIsRequestor=\"true\" NetworkAccessPointID=\"" + xmlEscape(e.address.empty() ? "-" : e.address) +
       "\" NetworkAccessPointTypeCode=\"2\">";
  // The first ActiveParticipant is the requestor. readAuditRecord takes the user and address from
  // the first ActiveParticipant and the action from the first RoleIDCode after it, so this order
  // must hold. Both the code and the text of this RoleIDCode are the console action.
  x += "<RoleIDCode csd-code=\"" + xmlEscape(e.action) + "\" codeSystemName=\"99QXPORTAL\" originalText=\"" +
       xmlEscape(e.action) + "\"/></ActiveParticipant>";
  // The console itself.
  x += "<ActiveParticipant UserID=\"qxportal\" AlternativeUserID=\"" + std::to_string(getpid()) +
       "\" UserIsRequestor=\"false\" NetworkAccessPointID=\"" + xmlEscape(host) +
       "\" NetworkAccessPointTypeCode=\"1\"><RoleIDCode csd-code=\"110150\" codeSystemName=\"DCM\" "
       "originalText=\"Application\"/></ActiveParticipant>";
  x += "<AuditSourceIdentification AuditSourceID=\"" + xmlEscape(host) +
       "\"><AuditSourceTypeCode csd-code=\"4\" codeSystemName=\"DCM\" originalText=\"Application Server\"/>"
       "</AuditSourceIdentification>";
  for (const audit_object_t& o : e.objects) {
    x += "<ParticipantObjectIdentification ParticipantObjectID=\"" + xmlEscape(o.id) +
         "\" ParticipantObjectTypeCode=\"" + std::to_string(o.typeCode) + "\"";
    // A role of 0 means none, so the attribute is left out.
    if (o.typeCodeRole) x += " ParticipantObjectTypeCodeRole=\"" + std::to_string(o.typeCodeRole) + "\"";
    x += "><ParticipantObjectIDTypeCode " + codedAttributes(o.idType) + "/>";
    // An object carries either a query or a name; the query wins when both are set.
    if (!o.query.empty())
      x += "<ParticipantObjectQuery>" + base64Encode(o.query) + "</ParticipantObjectQuery>";
    else if (!o.name.empty())
      x += "<ParticipantObjectName>" + xmlEscape(o.name) + "</ParticipantObjectName>";
    // Detail values are base64-encoded, while detail types are only escaped.
    for (const auto& [type, value] : o.details)
      x += "<ParticipantObjectDetail type=\"" + xmlEscape(type) + "\" value=\"" + base64Encode(value) + "\"/>";
    x += "</ParticipantObjectIdentification>";
  }
  x += "</AuditMessage>";
  return x;
}
