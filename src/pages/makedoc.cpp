// makedoc.cpp: the page builder: the action table and the page frame.
#include "pages/makedoc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audit/audit.h"
#include "audit/audit_page.h"
#include "audit/menu_links.h"
#include "audit/roles.h"
#include "cgi/request.h"
#include "html/page.h"
#include "jobs/transfers_page.h"
#include "pages/dispatch.h"
#include "metrics/metrics_page.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/template.h"

namespace {

// What one action row needs besides its sections.
struct PageContext {
  FILE* tpl;
  FILE* page;
  const char* what;
};

using ViewCall = void (*)(const PageContext&);

// One step of an action row: a template section, or a view.
struct Step {
  const char* section;  // written with nv_TransferSection when set
  ViewCall view;        // called when set
};

struct ActionRow {
  const char* action;
  Step steps[20];
  bool innerHomePage;  // "stop" and "restart": the home page with live checks follows
  // The action starts a process or writes a file: refused when the request
  // came from another site's page.
  bool changesSomething;
  // The action reads DICOM files or location databases: it needs the DICOM
  // module, which the front program does not load (see front/hand_over.h).
  bool readsDicom = false;
  // Set when only this argument makes the action start programs (the home
  // page with live checks): the checks above apply to it alone.
  const char* changesOnlyWith = nullptr;
  // The role a logged-in user needs (audit/roles.h): viewers see every page
  // that changes nothing.
  Role role = Role::Viewer;
  // The row answers the request alone, header and body, without the
  // template (the metrics endpoint).
  bool (*answer)() = nullptr;
};

constexpr Role OPERATOR = Role::Operator;
constexpr Role ADMIN = Role::Admin;

// The action being built, for the refusal of a foreign request.
std::string currentAction;

std::string receiversPath() { return gatewayRoot() + "\\conf\\Receivers.conf"; }

constexpr Step S(const char* section) { return Step{section, nullptr}; }
constexpr Step V(ViewCall view) { return Step{nullptr, view}; }

const ActionRow kActions[] = {
    {"hp",
     {V([](const PageContext& c) {
        static const char* const kChecked[] = {"Destinations", "Receivers"};
        startPartnerChecks(c.what, kChecked, 2);
      }),
      S("HEADER_HTML_TOP"), S("NEW"), S("AETS"), V([](const PageContext& c) { writeAetTable(c.page, c.tpl); }),
      S("DESTINATIONS"),
      V([](const PageContext& c) { writeDestinationTable(c.page, c.tpl, "Destinations", c.what); }),
      S("DATABASE_LOCATIONS"), V([](const PageContext& c) { writeDbLocationTable(c.page, c.tpl); }), S("QR"),
      V([](const PageContext& c) { writeQrTable(c.page, c.tpl, "QR"); }), S("RECEIVERS"),
      V([](const PageContext& c) { writeReceiverTable(c.page, c.tpl, "Receivers", c.what); }), S("ACTIVITIES"),
      S("RESOURCES"), V([](const PageContext& c) { finishPartnerChecks(c.page, c.tpl); }), S("FOOTER_HTML")},
     false, true, false, "check"},
    {"main", {S("HEADER_HTML_TOP"), S("NEW"), S("ACTIVITIES"), S("FOOTER_HTML")}, false, false},
    {"rec",
     {S("HEADER_HTML"), S("RECEIVERS"),
      V([](const PageContext& c) { create_iniload_code(c.page, c.tpl, "Receivers.conf"); }), S("FOOTER_HTML")},
     false, false},
    {"dest",
     {S("HEADER_HTML"), S("DESTINATIONS"),
      V([](const PageContext& c) { create_iniload_code(c.page, c.tpl, "Destinations.conf"); }),
      S("FOOTER_HTML")},
     false, false},
    {"aet",
     {S("HEADER_HTML"), S("RULES"), V([](const PageContext& c) { writeRulesTable(c.page, c.tpl, c.what); }),
      S("FOOTER_HTML")},
     false, false},
    {"restart",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        std::string path = receiversPath();
        auditResult(writeServerControlPage(c.page, true, path.c_str()));
      }),
      S("FOOTER_HTML")},
     true, true, false, nullptr, ADMIN},
    {"stop",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        std::string path = receiversPath();
        writeServerControlPage(c.page, false, path.c_str());
      }),
      S("FOOTER_HTML")},
     true, true, false, nullptr, ADMIN},
    {"tc",
     {S("HEADER_HTML"), S("TESTCENTER"), V([](const PageContext& c) { writeTestCenterPage(c.page, c.tpl); }),
      S("TESTCENTER_FINI"), S("FOOTER_HTML")},
     false, false},
    {"tcex",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        if (traceOn(TRACE_DEBUG)) listFormFieldNames();
        auditResult(runTestCenter(c.page, c.tpl));
      }),
      S("FOOTER_HTML")},
     false, true, false, nullptr, OPERATOR},
    {"qrconf",
     {S("HEADER_HTML"), S("QRHEADER"), V([](const PageContext& c) { writeQrConfigFile(c.page, c.tpl, c.what); }),
      S("QR_ADD"), S("FOOTER_HTML")},
     false, false},
    {"db",
     {S("HEADER_HTML"), S("DB"), V([](const PageContext& c) { writeDbTable(c.page, c.tpl); }), S("DB_FINI"),
      S("FOOTER_HTML")},
     false, false},
    {"query", {S("HEADER_HTML"), V([](const PageContext& c) { showQueryForm(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, false},
    {"queryCD",
     {S("HEADER_HTML"), V([](const PageContext& c) { showFilesystemQueryForm(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, false},
    {"queryatt",
     {S("HEADER_HTML"), V([](const PageContext& c) { showAttributeQueryForm(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, false},
    {"queryreplace",
     {S("HEADER_HTML"), V([](const PageContext& c) { showReplaceQueryForm(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, false},
    {"qryex", {S("HEADER_HTML"), V([](const PageContext& c) { showQueryForm(c.tpl, c.page); }),
      V([](const PageContext& c) { queryIndex(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, false},
    {"qryexcd",
     {S("HEADER_HTML"), V([](const PageContext& c) { showFilesystemQueryForm(c.tpl, c.page); }),
      V([](const PageContext& c) { queryFilesystem(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, true, true},
    {"qryexatt",
     {S("HEADER_HTML"), V([](const PageContext& c) { showAttributeQueryForm(c.tpl, c.page); }),
      V([](const PageContext& c) { queryAttributes(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, true, true},
    {"qryexrep",
     {S("HEADER_HTML"), V([](const PageContext& c) { queryReplace(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, true, true},
    {"qryexdata",
     {S("HEADER_HTML"), V([](const PageContext& c) { runIndexedSeriesAction(c.tpl, c.page, c.what); }),
      S("FOOTER_HTML")},
     false, true, true, nullptr, OPERATOR},
    {"qrycddata",
     {S("HEADER_HTML"), V([](const PageContext& c) { runDirectorySeriesAction(c.tpl, c.page, c.what); }),
      S("FOOTER_HTML")},
     false, true, true, nullptr, OPERATOR},
    {"dbex", {S("HEADER_HTML"), V([](const PageContext& c) { showDatabaseTree(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, true, true},
    {"dbim",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        char location[256];
        getFormString("kv3", location, sizeof location);
        showSeriesImages(c.tpl, c.page, location, c.what);
      }),
      S("FOOTER_HTML")},
     false, true, true},
    {"idxgen",
     {S("HEADER_HTML"), V([](const PageContext& c) { generateSeriesIndex(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, true, true, nullptr, ADMIN},
    {"idxgen2",
     {S("HEADER_HTML"), V([](const PageContext& c) { recreateLocationIndexes(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, true, true, nullptr, ADMIN},
    {"restore",
     {S("HEADER_HTML"), V([](const PageContext& c) { auditResult(writeRestoreTable(c.page, c.tpl)); }), S("FOOTER_HTML")},
     false, true, true, nullptr, ADMIN},
    {"dcmhdr",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        // The whole path: kv2 as dispatched is cut to 255 bytes, and a cut
        // path names another file.
        showDicomHeader(c.tpl, c.page, formValue("kv2").c_str());
      }),
      S("FOOTER_HTML")},
     false, true, true},
    {"queue", {S("HEADER_HTML"), V([](const PageContext& c) { writeQueuePage(c.page, c.tpl); }), S("FOOTER_HTML")},
     false, false},
    {"queueretry",
     {S("HEADER_HTML"), V([](const PageContext& c) { auditResult(retryQueueJob(c.page, c.tpl, c.what)); }), S("FOOTER_HTML")},
     false, true, false, nullptr, OPERATOR},
    {"confirm",
     {S("HEADER_HTML"), V([](const PageContext& c) { writeConfirmation(c.page, c.tpl, c.what); }),
      S("FOOTER_HTML")},
     false, false},
    {"queuedelete",
     {S("HEADER_HTML"), V([](const PageContext& c) { auditResult(deleteQueueJob(c.page, c.tpl, c.what)); }), S("FOOTER_HTML")},
     false, true, false, nullptr, ADMIN},
    {"audit", {S("HEADER_HTML"), V([](const PageContext& c) { writeAuditPage(c.page); }), S("FOOTER_HTML")},
     false, false, false, nullptr, ADMIN},
    {"transfers",
     {S("HEADER_HTML"), V([](const PageContext& c) { writeTransfersPage(c.page, c.tpl, c.what); }),
      S("FOOTER_HTML")},
     false, false},
    {"jobretry",
     {S("HEADER_HTML"), V([](const PageContext& c) { retryTransferJob(c.page, c.tpl, c.what); }), S("FOOTER_HTML")},
     false, true},
    {"jobcancel",
     {S("HEADER_HTML"), V([](const PageContext& c) { cancelTransferJob(c.page, c.tpl, c.what); }), S("FOOTER_HTML")},
     false, true},
    {"metrics", {}, false, false, false, nullptr, Role::Viewer, answerMetrics},
};

// The browser title of each page ("$title$" of the page header sections),
// so that tabs, history and bookmarks tell the pages apart.
struct PageTitle {
  const char* action;
  const char* title;
};

const PageTitle kTitles[] = {
    {"hp", "Gateway status"},
    {"main", "Gateway overview"},
    {"rec", "Receivers"},
    {"dest", "Destinations"},
    {"aet", "Routing rules"},
    {"restart", "Restart servers"},
    {"stop", "Stop servers"},
    {"confirm", "Confirm"},
    {"tc", "Test center"},
    {"tcex", "Test center run"},
    {"qrconf", "Query/retrieve configuration"},
    {"db", "Databases"},
    {"query", "Query the archive"},
    {"queryCD", "Medium query"},
    {"queryatt", "Attribute query"},
    {"queryreplace", "Replace query"},
    {"qryex", "Query result"},
    {"qryexcd", "Series on the medium"},
    {"qryexatt", "Attribute query result"},
    {"qryexrep", "Replace query result"},
    {"qryexdata", "Series action"},
    {"qrycddata", "Series action"},
    {"dbex", "Database tree"},
    {"dbim", "Series images"},
    {"idxgen", "Series index"},
    {"idxgen2", "Database indexes"},
    {"restore", "Restore selection"},
    {"dcmhdr", "DICOM header"},
    {"queue", "Queue"},
    {"queueretry", "Queue: retry"},
    {"queuedelete", "Queue: delete"},
    {"transfers", "Transfers"},
    {"jobretry", "Transfers: retry"},
    {"jobcancel", "Transfers: cancel"},
    {"audit", "Audit log"},
};

const char* pageTitle(const char* action, const char* what) {
  // Each question carries the title of what it asks about.
  if (strcmp(action, "confirm") == 0) {
    if (const char* asked = confirmationTitle(what)) return asked;
  }
  for (const PageTitle& t : kTitles) {
    if (strcmp(t.action, action) == 0) return t.title;
  }
  return "Gateway console";
}

const ActionRow* findAction(const char* action) {
  for (const ActionRow& row : kActions) {
    if (strcmp(row.action, action) == 0) return &row;
  }
  return nullptr;
}

// The role an action needs; a confirmation page needs the role of the
// action it confirms, so that its button is never one that is refused.
Role roleNeeded(const char* action, const char* what) {
  const ActionRow* row = findAction(action);
  if (row && strcmp(row->action, "confirm") == 0) row = findAction(what);
  return row ? row->role : Role::Viewer;
}

// Template sections with the links and buttons of actions the user's role
// forbids shown as unavailable (audit/menu_links.h).
std::string markForRole(const std::string& html) {
  return markUnavailableActions(html, requestAccess().role, roleNeeded, actionOfField);
}

// Every template section of the page passes markForRole when some action
// is beyond the user's role.
void markUnavailableSections() {
  const bool marking = requestAccess().enforced && requestAccess().role != Role::Admin;
  nv_SetSectionFilter(marking ? markForRole : nullptr);
}

// Sections that open a page carry the page's title, and so does the
// heading of the status and overview pages (one section, two pages).
void transferSection(FILE* tpl, const char* section, FILE* page, const char* action, const char* what = "") {
  if (strncmp(section, "HEADER_HTML", strlen("HEADER_HTML")) != 0 && strcmp(section, "NEW") != 0) {
    nv_TransferSection(tpl, section, page);
    return;
  }
  const replacement_t title[] = {{"$title$", pageTitle(action, what)}};
  nv_TransferSection_r(tpl, section, page, 1, title);
}

// The whole answer to a request that must not run: status line, page frame
// and the one line that says why.
void writeRefusalPage(const char* status, const char* action, const std::string& line) {
  pagef(stdout, "Status: %s\r\nContent-type: text/html\r\n\r\n", status);
  std::string templatePath = gatewayRoot() + "\\conf\\doc_templates_qx.conf";
  FILE* tpl = templatePath.size() < 256 ? nv_FileOpen(templatePath.c_str(), "r") : nullptr;
  if (tpl) transferSection(tpl, "HEADER_HTML", stdout, action);
  else pagef(stdout, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>qxportal</title></head><body>\n");
  pagef(stdout, "<p class=\"failed refused\">%s</p>\n", line.c_str());
  if (tpl) {
    nv_TransferSection(tpl, "FOOTER_HTML", stdout);
    fclose(tpl);
  } else {
    pagef(stdout, "</body></html>\n");
  }
}

// Writes the audit message of the action that just ran; a message that
// could not be written is said in the page.
void finishAudit(FILE* page) {
  if (!auditPending()) return;
  std::string why;
  if (!auditEnd(why)) pagef(page, "<p class=\"failed\">The audit record of this action could not be written: %s.</p>\n", why.c_str());
}

bool rowChangesSomething(const ActionRow& row, const char* what) {
  if (!row.changesSomething) return false;
  return row.changesOnlyWith == nullptr || strcmp(row.changesOnlyWith, what) == 0;
}

// Writes the page frame with the refusal line or the confirmation form and
// returns true when the request must not act as it came (another site's
// page, or a browser's navigation); else writes nothing.
bool holdActingRequest(FILE* tpl, FILE* page, const char* action) {
  ActingDecision decision = judgeActingRequest(requestEnv);
  if (decision.verdict == ActingVerdict::Act) return false;
  if (decision.verdict == ActingVerdict::Refuse) {
    auditRefusal(currentAction.c_str(), "request from another site refused: " + decision.why);
    transferSection(tpl, "HEADER_HTML", page, "");
    pagef(page,
          "<p>Request refused: %s. Actions that start a program or write a file run only from the console's own "
          "pages; nothing was done.</p>\n",
          decision.why.c_str());
  } else {
    transferSection(tpl, "HEADER_HTML", page, "confirm");
    writeRequestConfirmation(page, action, decision.why.c_str());
  }
  nv_TransferSection(tpl, "FOOTER_HTML", page);
  return true;
}

}  // namespace

bool refuseBeforeAction(const char* action, const char* what) {
  action = action ? action : "";
  what = what ? what : "";
  markUnavailableSections();
  const Role needed = roleNeeded(action, what);
  if (!accessAllows(needed)) {
    const request_access_t& access = requestAccess();
    const char* shown = strcmp(action, "confirm") == 0 && findAction(what) ? what : action;
    std::string line = "Refused: user " + access.user + " has the role " + roleName(access.role) + "; the action \"" +
                       shown + "\" needs the role " + roleName(needed) + ".";
    if (!access.problem.empty()) line += " (" + access.problem + ")";
    auditRefusal(shown, line);
    writeRefusalPage("403 Forbidden", action, line);
    return true;
  }
  std::string why;
  if (!auditBegin(action, what, why)) {
    writeRefusalPage("503 Service Unavailable", action,
                     "Not done: " + why + ". Every such action is recorded in the audit log before it runs.");
    return true;
  }
  return false;
}

bool actionAllowed(const char* action) { return accessAllows(roleNeeded(action, "")); }

bool actionAnswersAlone(const std::string& action) {
  const ActionRow* row = findAction(action.c_str());
  return row != nullptr && row->answer != nullptr;
}

bool actionReadsDicom(const std::string& action) {
  const ActionRow* row = findAction(action.c_str());
  return row != nullptr && row->readsDicom;
}

bool makeDoc(const char* action, const char* what) {
  if (const ActionRow* alone = findAction(action ? action : ""); alone && alone->answer) return alone->answer();
  FILE* page = stdout;
  if (traceOn(TRACE_TEMPLATE)) setenv("NV_TRACE", "1", 1);
  std::string root = gatewayRoot();
  // QX_TEMPLATE: a template kept apart from the gateway's configuration (a
  // packaged console ships its own).
  const char* ownTemplate = getenv("QX_TEMPLATE");
  std::string templatePath = ownTemplate && *ownTemplate ? ownTemplate : root + "\\conf\\doc_templates_qx.conf";
  if (traceOn(TRACE_DEBUG)) pagef(page, "%s>>ConfFile '%s'\n", "makeDoc", templatePath.c_str());
  // The template path must fit the 256-byte buffer the page frame allows.
  FILE* tpl = templatePath.size() < 256 ? nv_FileOpen(templatePath.c_str(), "r") : nullptr;
  if (!tpl) {
    pagef(page, "%s>>Error opening config file %s\n", "makeDoc", templatePath.c_str());
    return false;
  }
  const ActionRow* row = findAction(action ? action : "");
  if (row) currentAction = row->action;
  if (row && rowChangesSomething(*row, what ? what : "") && holdActingRequest(tpl, page, row->action)) {
    fclose(tpl);
    return true;
  }
  if (row) {
    PageContext context{tpl, page, what ? what : ""};
    for (const Step& step : row->steps) {
      if (step.section && strcmp(step.section, "FOOTER_HTML") == 0) finishAudit(page);
      if (step.section) transferSection(tpl, step.section, page, row->action, context.what);
      else if (step.view) step.view(context);
      else break;
    }
  }
  finishAudit(page);
  // The inner call opens the template a second time while this one is open.
  if (row && row->innerHomePage) makeDoc("hp", "check");
  fclose(tpl);
  return row != nullptr;
}
