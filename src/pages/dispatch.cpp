// dispatch.cpp: request dispatch and the trace flags.
#include "pages/dispatch.h"

#include <cstdlib>

#include "cgi/request.h"
#include "html/page.h"
#include "pages/makedoc.h"
#include "pages/trace.h"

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

}  // namespace

int dispatchRequest() {
  writeContentType("text/html");
  // Set only here, before any part reads them; not a number gives 0.
  if (const char* flags = getenv("QUORIN_TRACE")) traceFlags = parseDecimalInt(flags);
  if (traceOn(TRACE_ENVIRONMENT)) dumpEnvironment();

  // Each field in its own 256-byte buffer: values are cut to 255 bytes.
  char kv1[256], kv2[256];
  char values[kFieldCount][256];
  getFormString("kv1", kv1, sizeof kv1);
  getFormString("kv2", kv2, sizeof kv2);
  for (int i = 0; i < kFieldCount; ++i) getFormString(kActionFields[i].field, values[i], sizeof values[i]);

  for (int i = 0; i < kFieldCount; ++i) {
    if (values[i][0] == '\0') continue;
    const ActionField& f = kActionFields[i];
    if (traceOn(TRACE_DEBUG)) pagef(stdout, f.traceLine, values[i]);
    makeDoc(f.action, f.passesValue ? values[i] : "");
    return 1;
  }
  makeDoc(kv1, kv2);
  return 1;
}
