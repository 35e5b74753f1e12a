// audit.cpp: the pending audit message of a request, the events of the
// console's actions, and the messages of work outside a request.
#include "audit/audit.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "audit/audit_log.h"
#include "cgi/request.h"
#include "pages/gateway.h"
#include "toolkit/config.h"

namespace {

// The message of the running action, and its log opened before the work.
struct PendingAudit {
  // Holds at most one pending audit message per request, in pending. auditBegin builds the event
  // from the action (auditEventFor maps console actions to DICOM event codes), opens the log
  // before the work, and records what the request names. During the work, auditSeries,
  // auditTarget, auditObject, auditCounts and auditFailure add participants and raise the outcome.
  // auditEnd puts patients and studies ahead of the other participants and appends the message.
  // auditPendingTransfer copies the message into a transfer description that auditTransfer writes
  // as an event of its own. Without QX_AUDIT_LOG nothing is written, and the writing calls return
  // true.
  audit_event_t event;
  AuditLogFile log;
  bool outcomeSet = false;
  // Series in the order met, grouped by patient and by study.
  std::vector<std::string> patientOrder, studyOrder;
  // Patients are keyed by patient ID and studies by study UID; the order vectors keep the
  // first-met order, which the sorted maps lose.
  std::map<std::string, audit_object_t> patients, studies;
  // Series keep their own done flag here, which auditSeriesFailed does not change;
  // auditPendingTransfer hands this list on.
  std::vector<audit_series_t> series;  // every series met, in order
};
// Null when nothing is pending: no log is configured, the action is not audited, or the message
// was ended, handed over or replaced by a refusal.
std::unique_ptr<PendingAudit> pending;

// Event types of the console's own actions, in the local scheme "99QXPORTAL".
audit_code_t consoleCode(const char* code, const char* meaning) { return {code, "99QXPORTAL", meaning}; }

// The two actions whose "what" names the operation: View, Export or Send.
bool isSeriesAction(const char* action) {
  return strcmp(action, "qryexdata") == 0 || strcmp(action, "qrycddata") == 0;
}

// The AE title of the receiver at position (the "AET_selection" of a Send):
// the called AE title of its EchoCheck, else its section name.
std::string receiverAeTitle(int position) {
  KeyValueHandling reader(confPath("Receivers.conf").c_str());
  const auto& sections = reader.sections();
  if (position < 0 || position >= static_cast<int>(sections.size())) return "receiver " + std::to_string(position);
  const auto& section = sections[static_cast<size_t>(position)];
  for (const auto& item : section.items) {
    if (item.name != "EchoCheck") continue;
    // The first word of the EchoCheck value, so "A B" gives "A"; a value that starts with a blank
    // gives an empty word, and the search then moves on to later items before falling back to the
    // section name.
    std::string first = item.value.substr(0, item.value.find_first_of(" \t"));
    if (!first.empty()) return first;
  }
  return section.name;
}

// The request's form as the text of a query participant: every field but
// the one-time token, at most 4 KB.
std::string formAsQueryText() {
  std::string text;
  for (const form_entry_t* e = formEntries; e; e = e->next) {
    // The one-time token is left out so that it never reaches the log.
    if (strcmp(e->name, "token") == 0) continue;
    if (!text.empty()) text += '&';
    text += e->name;
    text += '=';
    text.append(e->value, static_cast<size_t>(e->valueLength));
    // After 4096 bytes the text is cut, even in the middle of a field, and the fields that follow
    // are dropped.
    if (text.size() > 4096) {
      text.resize(4096);
      break;
    }
  }
  return text;
}

audit_event_t requestEvent(audit_event_t event) {
  // A missing user or address is written as empty text.
  event.user = requestEnv.remoteUser ? requestEnv.remoteUser : "";
  event.address = requestEnv.remoteAddr ? requestEnv.remoteAddr : "";
  return event;
}

// The participants of the pending message: patients, then studies.
void collectObjects(PendingAudit& p) {
  std::vector<audit_object_t> objects;
  for (const std::string& id : p.patientOrder) objects.push_back(p.patients[id]);
  for (const std::string& uid : p.studyOrder) objects.push_back(p.studies[uid]);
  // Objects added earlier by auditBegin, auditTarget and auditObject come after the patients and
  // studies.
  objects.insert(objects.end(), p.event.objects.begin(), p.event.objects.end());
  p.event.objects = std::move(objects);
}

bool appendEvent(const audit_event_t& event, std::string& why) {
  std::string path = auditLogPath();
  // When no log is configured, this counts as success.
  if (path.empty()) return true;
  AuditLogFile log;
  return log.open(path, why) && log.append(auditMessageXml(event), why);
}

void raiseOutcome(int outcome) {
  // The larger outcome value is kept, so a later, milder report does not lower one that is already
  // set.
  if (pending && outcome > pending->event.outcome) pending->event.outcome = outcome;
  if (pending) pending->outcomeSet = true;
}

void addDescription(const std::string& text) {
  if (!pending || text.empty()) return;
  std::string& d = pending->event.outcomeDescription;
  // Descriptions are joined with "; ", for example "a; b".
  if (!d.empty()) d += "; ";
  d += text;
}

}  // namespace

std::string auditLogPath() {
  const char* path = getenv("QX_AUDIT_LOG");
  return path ? path : "";
}

// An unknown action leaves the event code empty, which auditBegin treats as not audited.
audit_event_t auditEventFor(const char* action, const char* what) {
  audit_event_t e;
  e.action = action;
  auto is = [&](const char* name) { return strcmp(action, name) == 0; };
  if (isSeriesAction(action)) {
    // For series actions the operation name becomes the action; any operation other than View,
    // Export or Send leaves the code empty.
    e.action = what;
    e.actionCode = 'R';
    if (strcmp(what, "View") == 0) e.eventId = dcmCode("110103", "DICOM Instances Accessed");
    else if (strcmp(what, "Export") == 0) e.eventId = dcmCode("110106", "Export");
    else if (strcmp(what, "Send") == 0) e.eventId = dcmCode("110104", "DICOM Instances Transferred");
  } else if (is("dcmhdr") || is("dbim")) {
    e.action = is("dcmhdr") ? "Header view" : "Image view";
    e.eventId = dcmCode("110103", "DICOM Instances Accessed");
    e.actionCode = 'R';
  } else if (is("qryex") || is("qryexcd") || is("qryexatt") || is("qryexrep") || is("dbex")) {
    e.eventId = dcmCode("110112", "Query");
    e.actionCode = 'E';
  } else if (is("stop") || is("restart")) {
    e.eventId = dcmCode("110100", "Application Activity");
    e.eventTypes.push_back(dcmCode("110121", "Application Stop"));
    if (is("restart")) e.eventTypes.push_back(dcmCode("110120", "Application Start"));
    e.actionCode = 'E';
  } else if (is("idxgen") || is("idxgen2")) {
    e.eventId = dcmCode("110100", "Application Activity");
    e.eventTypes.push_back(is("idxgen") ? consoleCode("idxgen", "Series index build")
                                        : consoleCode("idxgen2", "Location index rebuild"));
    e.actionCode = 'U';
  } else if (is("tcex")) {
    e.action = "Test center";
    e.eventId = dcmCode("110104", "DICOM Instances Transferred");
    e.actionCode = 'R';
  } else if (is("queueretry")) {
    e.action = "Retry";
    e.eventId = dcmCode("110104", "DICOM Instances Transferred");
    e.eventTypes.push_back(consoleCode("queueretry", "Queue job retried"));
    e.actionCode = 'R';
  } else if (is("queuedelete")) {
    e.action = "Delete";
    e.eventId = dcmCode("110100", "Application Activity");
    e.eventTypes.push_back(consoleCode("queuedelete", "Queue job deleted"));
    e.actionCode = 'D';
  } else if (is("restore")) {
    e.eventId = dcmCode("110100", "Application Activity");
    e.eventTypes.push_back(consoleCode("restore", "Restore list written"));
    e.actionCode = 'U';
  } else if (is("audit")) {
    e.eventId = dcmCode("110101", "Audit Log Used");
    e.actionCode = 'R';
  }
  return e;
}

bool auditBegin(const char* action, const char* what, std::string& why) {
  // A message left over from an earlier action is dropped without being written.
  pending.reset();
  std::string path = auditLogPath();
  if (path.empty()) return true;
  audit_event_t event = auditEventFor(action ? action : "", what ? what : "");
  if (event.eventId.code.empty()) return true;
  auto p = std::make_unique<PendingAudit>();
  p->event = requestEvent(std::move(event));
  // The log is opened before the work, so a log that cannot be opened gives false with why, and
  // nothing is pending.
  if (!p->log.open(path, why)) return false;
  // What the request itself names: the target of a Send or an Export, the
  // criteria of a query, the job of the queue.
  const std::string& id = p->event.eventId.code;
  if (isSeriesAction(action) && strcmp(what, "Send") == 0) {
    std::string selection = formValue("AET_selection");
    // AET_selection is a position among the Receivers.conf sections, counted from 0.
    if (!selection.empty()) p->event.objects.push_back(targetObject(receiverAeTitle(atoiText(selection.c_str())), false));
  } else if (isSeriesAction(action) && strcmp(what, "Export") == 0) {
    std::string directory = formValue("export_path");
    if (!directory.empty()) p->event.objects.push_back(targetObject(directory, true));
  } else if (id == "110112") {
    p->event.objects.push_back(queryObject(formAsQueryText()));
  } else if (strcmp(action, "queueretry") == 0 || strcmp(action, "queuedelete") == 0) {
    audit_object_t job;
    job.idType = {"queue-job", "99QXPORTAL", "Queue job"};
    job.id = what;
    p->event.objects.push_back(job);
  }
  pending = std::move(p);
  return true;
}

bool auditPending() { return pending != nullptr; }

bool auditEnd(std::string& why) {
  if (!pending) return true;
  // Moving the message out first leaves nothing pending even when the append fails, so a second
  // auditEnd does nothing.
  std::unique_ptr<PendingAudit> p = std::move(pending);
  collectObjects(*p);
  return p->log.append(auditMessageXml(p->event), why);
}

bool auditRefusal(const char* action, const std::string& reason) {
  // A refusal replaces any pending message and writes its own Security Alert at once; the write
  // error text is discarded and only the result is returned.
  pending.reset();
  audit_event_t e = requestEvent({});
  e.eventId = dcmCode("110113", "Security Alert");
  e.eventTypes.push_back(dcmCode("110132", "Use of Restricted Function"));
  e.actionCode = 'E';
  e.outcome = AUDIT_MINOR_FAILURE;
  e.outcomeDescription = reason;
  e.action = action ? action : "";
  audit_object_t asked;
  asked.idType = {"action", "99QXPORTAL", "Console action"};
  asked.id = e.action;
  asked.query = formAsQueryText();
  asked.typeCodeRole = 24;
  e.objects.push_back(asked);
  std::string why;
  return appendEvent(e, why);
}

void auditSeries(const std::string& patientId, const std::string& patientName, const std::string& studyUid,
                 const std::string& seriesUid, bool done) {
  if (!pending) return;
  PendingAudit& p = *pending;
  // Only the first series of a patient or study adds that object; later series add just a detail
  // to their study.
  if (!p.patients.count(patientId)) {
    p.patientOrder.push_back(patientId);
    p.patients[patientId] = patientObject(patientId, patientName);
  }
  if (!p.studies.count(studyUid)) {
    p.studyOrder.push_back(studyUid);
    p.studies[studyUid] = studyObject(studyUid);
  }
  p.studies[studyUid].details.emplace_back(done ? "SeriesInstanceUID" : "FailedSeriesInstanceUID", seriesUid);
  p.series.push_back({patientId, patientName, studyUid, seriesUid, done});
}

// Only the study details are renamed; the entry in series keeps done, so auditPendingTransfer
// still reports it as done.
void auditSeriesFailed(const std::string& seriesUid) {
  if (!pending) return;
  for (auto& [uid, study] : pending->studies)
    for (auto& detail : study.details)
      if (detail.first == "SeriesInstanceUID" && detail.second == seriesUid) detail.first = "FailedSeriesInstanceUID";
}

void auditTarget(const std::string& aeTitleOrDirectory, bool isDirectory) {
  if (!pending) return;
  for (const audit_object_t& o : pending->event.objects)
    if (o.id == aeTitleOrDirectory && o.idType.code == targetObject("", isDirectory).idType.code) return;
  pending->event.objects.push_back(targetObject(aeTitleOrDirectory, isDirectory));
}

void auditObject(const audit_object_t& object) {
  if (pending) pending->event.objects.push_back(object);
}

void auditCounts(long long done, long long failed, const std::string& description) {
  if (!pending) return;
  // For example, 5 done and 2 failed give a minor failure, 0 done and 2 failed give a serious
  // failure, and any count with no failures gives success; the description is added only when
  // something failed.
  raiseOutcome(failed == 0 ? AUDIT_SUCCESS : done > 0 ? AUDIT_MINOR_FAILURE : AUDIT_SERIOUS_FAILURE);
  if (failed) addDescription(description);
}

void auditFailure(bool whole, const std::string& description) {
  if (!pending) return;
  raiseOutcome(whole ? AUDIT_SERIOUS_FAILURE : AUDIT_MINOR_FAILURE);
  addDescription(description);
}

void auditResult(bool succeeded) {
  // The empty description is ignored by addDescription, so only the outcome is raised.
  if (!succeeded) auditFailure(true, "");
}

// Builds a separate event from a transfer description and writes it at once without touching
// pending; a beginning takes precedence over the kind.
bool auditTransfer(const audit_transfer_t& t, std::string& why) {
  audit_event_t e;
  e.user = t.user;
  e.address = t.address;
  e.action = t.kind;
  e.actionCode = 'R';
  if (t.beginning) {
    e.eventId = dcmCode("110102", "Begin Transferring DICOM Instances");
    e.actionCode = 'E';
  } else if (t.kind == "Export") {
    e.eventId = dcmCode("110106", "Export");
  } else if (t.kind == "Delete" || t.kind == "Cancel") {
    e.eventId = dcmCode("110100", "Application Activity");
    e.eventTypes.push_back(consoleCode(t.kind == "Delete" ? "transferdelete" : "transfercancel",
                                       t.kind == "Delete" ? "Transfer deleted" : "Transfer cancelled"));
    e.actionCode = 'D';
  } else {
    e.eventId = dcmCode("110104", "DICOM Instances Transferred");
    if (t.kind == "Retry") e.eventTypes.push_back(consoleCode("transferretry", "Transfer retried"));
  }
  e.outcome = t.outcome;
  e.outcomeDescription = t.description;
  std::vector<std::string> patientOrder, studyOrder;
  std::map<std::string, audit_object_t> patients, studies;
  for (const audit_series_t& s : t.series) {
    if (!patients.count(s.patientId)) {
      patientOrder.push_back(s.patientId);
      patients[s.patientId] = patientObject(s.patientId, s.patientName);
    }
    if (!studies.count(s.studyUid)) {
      studyOrder.push_back(s.studyUid);
      studies[s.studyUid] = studyObject(s.studyUid);
    }
    // Same grouping as auditSeries: patients, then studies, each study listing its series as done
    // or failed.
    studies[s.studyUid].details.emplace_back(s.done ? "SeriesInstanceUID" : "FailedSeriesInstanceUID", s.seriesUid);
  }
  for (const std::string& id : patientOrder) e.objects.push_back(patients[id]);
  for (const std::string& uid : studyOrder) e.objects.push_back(studies[uid]);
  for (const std::string& target : t.targets)
    if (!target.empty()) e.objects.push_back(targetObject(target, t.targetIsDirectory));
  return appendEvent(e, why);
}

bool auditPendingTransfer(audit_transfer_t& t) {
  if (!pending) return false;
  const audit_event_t& e = pending->event;
  // Everything in t is reset; targets are taken from AE and directory objects, and
  // targetIsDirectory follows the last of these.
  t = {};
  t.kind = e.action;
  t.user = e.user;
  t.address = e.address;
  t.series = pending->series;
  const std::string aeType = targetObject("", false).idType.code, directoryType = targetObject("", true).idType.code;
  for (const audit_object_t& o : e.objects) {
    if (o.idType.code != aeType && o.idType.code != directoryType) continue;
    t.targetIsDirectory = o.idType.code == directoryType;
    t.targets.push_back(o.id);
  }
  return true;
}

// Drops the pending message without writing it; call auditPendingTransfer first to keep its
// content.
void auditHandOver() { pending.reset(); }

// Checks only that the log can be opened; when no log is configured, the result is true.
bool auditLogWritable(std::string& why) {
  std::string path = auditLogPath();
  if (path.empty()) return true;
  AuditLogFile log;
  return log.open(path, why);
}
