// audit_page.h: the "audit" page (admins): the audit log's records, newest
// first, filtered by user, action, patient ID and date, with the outcome
// and whether the log's chain is intact.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// One record of the log as the page shows it.
struct audit_record_t {
  long long line = 0;
  std::string time;       // EventDateTime
  std::string user, address, action;
  std::string eventId, eventName;
  int outcome = -1;
  std::string outcomeDescription;
  std::vector<std::string> patientIds;
  std::vector<std::string> objects;  // "<kind> <id>" of every participant object
};
// Reads the record of one log line; false when the line holds no message.
bool readAuditRecord(const std::string& line, audit_record_t& record);

bool writeAuditPage(FILE* page);
