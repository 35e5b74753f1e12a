// dispatch.cpp: request dispatch and the trace flags.
#include "pages/dispatch.h"

#include <cstdlib>
#include <cstring>

#include "cgi/request.h"
#include "html/page.h"
#include "pages/makedoc.h"
#include "pages/trace.h"
#include "toolkit/location_watch.h"

int traceFlags = 0;

namespace {

// The action fields after "kv1" and "kv2", in priority order.
struct ActionField {
  const char* field;
  const char* traceLine;
  const char* action;
  bool passesValue;  // the field's value becomes makeDoc's argument
};

const ActionField kActionFields[] = {
    {"tc", "tc,value3=%s<br>\n", "tcex", false},
    {"dbex", "db,value4=%s<br<br>\n", "dbex", false},
    {"qryex", "db,value5=%s<br<br>\n", "qryex", false},
    {"qryexdata", "db,value6=%s<br<br>\n", "qryexdata", true},
    {"qryexatt", "db,value7=%s<br<br>\n", "qryexatt", true},
    {"qryexrep", "db,value8=%s<br<br>\n", "qryexrep", true},
    {"qryexcd", "db,value9=%s<br<br>\n", "qryexcd", true},
    {"qrycddata", "db,value10=%s<br<br>\n", "qrycddata", true},
};
constexpr int kFieldCount = sizeof kActionFields / sizeof kActionFields[0];

// The form's action fields, each in its own 256-byte buffer: values are cut
// to 255 bytes.
struct ActionFieldValues {
  char kv1[256], kv2[256];
  char values[kFieldCount][256];
};

void readActionFields(ActionFieldValues& f) {
  getFormString("kv1", f.kv1, sizeof f.kv1);
  getFormString("kv2", f.kv2, sizeof f.kv2);
  for (int i = 0; i < kFieldCount; ++i) getFormString(kActionFields[i].field, f.values[i], sizeof f.values[i]);
}

// The first action field with a value, or -1 when kv1 decides.
int firstActionField(const ActionFieldValues& f) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (f.values[i][0] != '\0') return i;
  }
  return -1;
}

}  // namespace

const char* actionOfField(const char* field) {
  for (const ActionField& a : kActionFields)
    if (strcmp(a.field, field) == 0) return a.action;
  return nullptr;
}

std::string requestedAction() {
  ActionFieldValues f;
  readActionFields(f);
  int field = firstActionField(f);
  return field < 0 ? f.kv1 : kActionFields[field].action;
}

int dispatchRequest() {
  // An action that writes its own header (the metrics' plain text) gets no
  // page header, trace or dump.
  if (std::string action = requestedAction(); actionAnswersAlone(action)) {
    makeDoc(action.c_str(), "");
    return 1;
  }
  ActionFieldValues f;
  readActionFields(f);
  int field = firstActionField(f);
  // Roles and the audit log decide before anything of the action runs.
  if (field >= 0 ? refuseBeforeAction(kActionFields[field].action,
                                      kActionFields[field].passesValue ? f.values[field] : "")
                 : refuseBeforeAction(f.kv1, f.kv2))
    return 1;
  // A page may start the background look of a large location, unless
  // another site's page sent the request.
  location_watch::allowBackgroundLooks(foreignOriginReason(requestEnv).empty());
  writeContentType("text/html");
  // Set only here, before any part reads them; not a number gives 0.
  if (const char* flags = getenv("QUORIN_TRACE")) traceFlags = parseDecimalInt(flags);
  if (traceOn(TRACE_ENVIRONMENT)) dumpEnvironment();

  if (field >= 0) {
    const ActionField& a = kActionFields[field];
    if (traceOn(TRACE_DEBUG)) pagef(stdout, a.traceLine, f.values[field]);
    makeDoc(a.action, a.passesValue ? f.values[field] : "");
    return 1;
  }
  makeDoc(f.kv1, f.kv2);
  return 1;
}
