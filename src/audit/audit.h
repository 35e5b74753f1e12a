// audit.h: what the console records in its audit log, and when.
//
// The audit log is the file of the setting QX_AUDIT_LOG (a gateway or host
// path); without the setting nothing is recorded. Every action that
// discloses or changes something writes one message (audit_message.h) in one
// line (audit_log.h):
//
//   before the work   auditBegin opens the log; when it cannot be written
//                     the action is refused and does nothing;
//   during the work   the actions add what they touched (auditSeries,
//                     auditTarget, ...) and how it went (auditCounts,
//                     auditFailure);
//   after the work    auditEnd writes the one message with its outcome.
//
// One message per action, written when its outcome is known, keeps the log
// one line per event; the open before the work makes sure that no action
// runs that the log cannot take. Requests that are refused (role, foreign
// origin) write a Security Alert instead.
//
// Work that runs outside a request (a transfer job) takes the request's
// participants along (auditPendingTransfer, auditHandOver) and writes its
// own messages with auditTransfer: its begin before the first image, its
// outcome at its end (jobs/job_audit.h).
#pragma once
#include <string>
#include <vector>

#include "audit/audit_message.h"

// The audit log's path ("" when auditing is off).
std::string auditLogPath();

// ---- Requests (one request is one process).

// Opens the log for the action the page builder is about to run, when that
// action is recorded. False, with why, when the log cannot be written: the
// action must then not run. True (nothing pending) for actions not recorded.
bool auditBegin(const char* action, const char* what, std::string& why);
// True while an action's message is pending.
bool auditPending();
// Writes the pending message; false, with why, when it could not be written.
bool auditEnd(std::string& why);
// Writes a Security Alert for a refused request (the pending message, if
// any, is dropped: the action did not run). False when it could not be written.
bool auditRefusal(const char* action, const std::string& reason);

// What the running action touched and how it went. No-ops without a
// pending message.
void auditSeries(const std::string& patientId, const std::string& patientName, const std::string& studyUid,
                 const std::string& seriesUid, bool done);
// A series named done before its work ended (a transfer job planned in the
// request) that did not go through whole.
void auditSeriesFailed(const std::string& seriesUid);
void auditTarget(const std::string& aeTitleOrDirectory, bool isDirectory);
void auditObject(const audit_object_t& object);
// Outcome from counts: all done 0, some failed 4, none done 8.
void auditCounts(long long done, long long failed, const std::string& description = "");
// A failure of part of the work (outcome at least 4), or of all (8).
void auditFailure(bool whole, const std::string& description);
// Outcome from a view's truth value: false gives 8.
void auditResult(bool succeeded);

// ---- Work outside a request.

struct audit_series_t {
  std::string patientId, patientName, studyUid, seriesUid;
  bool done = true;  // every image of it handled
};

// A transfer: kind "Send" (110104), "Export" (110106), "Test center"
// (110104), "Retry" (110104), "Delete" or "Cancel" (110100); with beginning
// set, its start (110102 Begin Transferring DICOM Instances) instead.
struct audit_transfer_t {
  std::string kind;
  bool beginning = false;
  std::string user;     // who asked for it (REMOTE_USER of the request that made the job)
  std::string address;  // from where
  std::vector<std::string> targets;  // AE titles, or one directory
  bool targetIsDirectory = false;
  std::vector<audit_series_t> series;
  int outcome = AUDIT_SUCCESS;  // 0, 4, 8, 12
  std::string description;      // what failed, when something did
};
// Appends the transfer's message; false, with why, when it could not be
// written (or auditing is off: then true).
bool auditTransfer(const audit_transfer_t& transfer, std::string& why);

// A transfer planned in the request and handed to a job: the pending
// message's participants (kind, user, address, targets, series in the order
// met). False when no message is pending (auditing off, action not recorded).
bool auditPendingTransfer(audit_transfer_t& transfer);
// The job carries the record from now on: the pending message is dropped,
// so that the request writes none of its own.
void auditHandOver();
// True when the audit log can be written now (or auditing is off).
bool auditLogWritable(std::string& why);

// The event the console records for an action (its message without
// participants and outcome); eventId.code "" when the action is not recorded.
audit_event_t auditEventFor(const char* action, const char* what);
