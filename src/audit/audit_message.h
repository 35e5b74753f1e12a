// audit_message.h: one DICOM audit message (the XML of the audit message
// schema, with DCM and RFC-3881 codes) as plain records and its XML text.
#pragma once
#include <string>
#include <vector>

// Event outcome indicator.
enum AuditOutcome {
  AUDIT_SUCCESS = 0,
  AUDIT_MINOR_FAILURE = 4,    // part of the work failed
  AUDIT_SERIOUS_FAILURE = 8,  // the work was not done
  AUDIT_MAJOR_FAILURE = 12,   // refused or broken off
};

// A coded value: code, coding scheme, meaning.
struct audit_code_t {
  std::string code;
  std::string scheme;
  std::string meaning;
};

// One participant object: a patient, a study (with its series), a target
// (AE title or directory), a query, a file.
struct audit_object_t {
  int typeCode = 2;        // 1 person, 2 system object
  int typeCodeRole = 0;    // 1 patient, 3 report, 24 query; 0 none
  audit_code_t idType;     // what the ID is (Patient Number, Study Instance UID, ...)
  std::string id;
  std::string name;        // shown name, e.g. the patient's
  std::string query;       // the query text (base64 in the message), for queries
  std::vector<std::pair<std::string, std::string>> details;  // type, value (base64 in the message)
};

struct audit_event_t {
  audit_code_t eventId;                 // e.g. 110104 DICOM Instances Transferred
  std::vector<audit_code_t> eventTypes; // e.g. 110121 Application Stop
  char actionCode = 'E';                // C R U D E
  std::string dateTime;                 // ISO 8601 with zone; now when empty
  int outcome = AUDIT_SUCCESS;
  std::string outcomeDescription;
  std::string user;      // REMOTE_USER, or "" (no login)
  std::string address;   // the client's address
  std::string action;    // the console's action, e.g. "Send" (a participant's role name)
  std::string sourceId;  // the audit source (this host's name); set by the writer when empty
  std::vector<audit_object_t> objects;
};

// Codes the console uses.
audit_code_t dcmCode(const char* code, const char* meaning);
// Participant objects.
audit_object_t patientObject(const std::string& patientId, const std::string& patientName);
audit_object_t studyObject(const std::string& studyUid);  // series added as details "SeriesInstanceUID"
audit_object_t targetObject(const std::string& aeTitleOrDirectory, bool isDirectory);
audit_object_t queryObject(const std::string& queryText);

// The XML text of event on one line (line ends in values written as
// character references).
std::string auditMessageXml(const audit_event_t& event);

// Now in UTC as ISO 8601 with fractionDigits (3 or 6) after the seconds
// and a "Z".
std::string utcTimestamp(int fractionDigits);
// This host's name, or fallback when it has none.
std::string hostNameOr(const char* fallback);

// Base64 of bytes (for ParticipantObjectQuery and details).
std::string base64Encode(const std::string& bytes);
std::string base64Decode(const std::string& text);
// XML attribute escaping (& < > " ' and line ends).
std::string xmlEscape(const std::string& text);
