// rowhelpers.cpp: template row helpers and their placeholder vocabulary.
#include "pages/rowhelpers.h"

#include "html/page.h"
#include "pages/trace.h"
#include "toolkit/template.h"

namespace {

// Each helper writes one table row by passing a template section and its placeholder values to
// nv_TransferSection_r, after writing its own name into the page when environment tracing (flag 2)
// is on. All of them return true whatever the transfer does. A shading flag of 0 gives an empty
// "$color$", and any other value gives the bgColor attribute.
const char* shadingText(int shade) { return shade ? " bgColor=#e8f3ff" : ""; }

// The name is written into the page body itself, between the rows.
void traceHelper(FILE* page, const char* name) {
  if (traceOn(TRACE_ENVIRONMENT)) pagef(page, "%s\n", name);
}

}  // namespace

bool do_doc_params(FILE* page, FILE* tpl, const char* section, const char* key, const char* value, int shade) {
  traceHelper(page, "do_doc_params");
  // The count given to the transfer must match the list's length (3 here), so a new placeholder
  // needs the count raised as well.
  const replacement_t list[] = {{"$key$", key}, {"$value$", value}, {"$color$", shadingText(shade)}};
  nv_TransferSection_r(tpl, section, page, 3, list);
  return true;
}

bool do_doc_params(FILE* page, FILE* tpl, const char* section, const char* key1, const char* key2,
                   const char* value, int shade) {
  traceHelper(page, "do_doc_params");
  const replacement_t list[] = {
      {"$key1$", key1}, {"$key2$", key2}, {"$value$", value}, {"$color$", shadingText(shade)}};
  nv_TransferSection_r(tpl, section, page, 4, list);
  return true;
}

// A name-only row: only "$key$" and "$color$" are filled.
bool do_doc_params(FILE* page, FILE* tpl, const char* section, const char* key, int shade) {
  traceHelper(page, "do_doc_params");
  const replacement_t list[] = {{"$key$", key}, {"$color$", shadingText(shade)}};
  nv_TransferSection_r(tpl, section, page, 2, list);
  return true;
}

bool do_docrec_params(FILE* page, FILE* tpl, const char* section, const char* key, const char* value,
                      const char* logFile, int shade) {
  traceHelper(page, "do_docrec_params");
  const replacement_t list[] = {
      {"$key$", key}, {"$value$", value}, {"$color$", shadingText(shade)}, {"$logfile$", logFile}};
  nv_TransferSection_r(tpl, section, page, 4, list);
  return true;
}

bool do_status_params(FILE* page, FILE* tpl, const char* section, const char* key, const char* status,
                      const char* logFile, const char* checkedAt, const char* reason, int shade) {
  traceHelper(page, "do_status_params");
  // The status fills "$value$", the same placeholder the plain rows use.
  const replacement_t list[] = {{"$key$", key},           {"$value$", status},      {"$color$", shadingText(shade)},
                                {"$logfile$", logFile},   {"$checked$", checkedAt}, {"$reason$", reason}};
  nv_TransferSection_r(tpl, section, page, 6, list);
  return true;
}

// This row has no shading; "$classname$" is its only placeholder.
bool do_cn_params(FILE* page, FILE* tpl, const char* section, const char* className) {
  traceHelper(page, "do_cn_params");
  const replacement_t list[] = {{"$classname$", className}};
  nv_TransferSection_r(tpl, section, page, 1, list);
  return true;
}
