// makedoc.cpp: the page builder: the action table and the page frame.
#include "pages/makedoc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/request.h"
#include "html/page.h"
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
  // The row answers the request alone, header and body, without the
  // template (the metrics endpoint).
  bool (*answer)() = nullptr;
};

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
      S("RESOURCES"), S("FOOTER_HTML")},
     false, false},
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
        restartServers(c.page, path.c_str());
      }),
      S("FOOTER_HTML")},
     true, true},
    {"stop",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        std::string path = receiversPath();
        stopServers(c.page, path.c_str());
      }),
      S("FOOTER_HTML")},
     true, true},
    {"tc",
     {S("HEADER_HTML"), S("TESTCENTER"), V([](const PageContext& c) { writeTestCenterPage(c.page, c.tpl); }),
      S("TESTCENTER_FINI"), S("FOOTER_HTML")},
     false, false},
    {"tcex",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        if (traceOn(TRACE_DEBUG)) listFormFieldNames();
        runTestCenter(c.page, c.tpl);
      }),
      S("FOOTER_HTML")},
     false, true},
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
     false, false, true},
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
     false, true, true},
    {"qrycddata",
     {S("HEADER_HTML"), V([](const PageContext& c) { runDirectorySeriesAction(c.tpl, c.page, c.what); }),
      S("FOOTER_HTML")},
     false, true, true},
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
     false, true, true},
    {"idxgen2",
     {S("HEADER_HTML"), V([](const PageContext& c) { recreateLocationIndexes(c.tpl, c.page); }), S("FOOTER_HTML")},
     false, true, true},
    {"restore",
     {S("HEADER_HTML"), V([](const PageContext& c) { writeRestoreTable(c.page, c.tpl); }), S("FOOTER_HTML")},
     false, true, true},
    {"dcmhdr",
     {S("HEADER_HTML"), V([](const PageContext& c) {
        // The whole path: kv2 as dispatched is cut to 255 bytes, and a cut
        // path names another file.
        showDicomHeader(c.tpl, c.page, formValue("kv2").c_str());
      }),
      S("FOOTER_HTML")},
     false, false, true},
    {"queue", {S("HEADER_HTML"), V([](const PageContext& c) { writeQueuePage(c.page, c.tpl); }), S("FOOTER_HTML")},
     false, false},
    {"queueretry",
     {S("HEADER_HTML"), V([](const PageContext& c) { retryQueueJob(c.page, c.tpl, c.what); }), S("FOOTER_HTML")},
     false, true},
    {"confirm",
     {S("HEADER_HTML"), V([](const PageContext& c) { writeConfirmation(c.page, c.tpl, c.what); }),
      S("FOOTER_HTML")},
     false, false},
    {"queuedelete",
     {S("HEADER_HTML"), V([](const PageContext& c) { deleteQueueJob(c.page, c.tpl, c.what); }), S("FOOTER_HTML")},
     false, true},
    {"metrics", {}, false, false, false, answerMetrics},
};

// The browser title of each page ("$title$" of the page header sections),
// so that tabs, history and bookmarks tell the pages apart.
struct PageTitle {
  const char* action;
  const char* title;
};

const PageTitle kTitles[] = {
    {"hp", "Gateway status"},
    {"main", "Overview"},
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
};

const char* pageTitle(const char* action) {
  for (const PageTitle& t : kTitles) {
    if (strcmp(t.action, action) == 0) return t.title;
  }
  return "Gateway console";
}

// Sections that open a page carry the page's title.
void transferSection(FILE* tpl, const char* section, FILE* page, const char* action) {
  if (strncmp(section, "HEADER_HTML", strlen("HEADER_HTML")) != 0) {
    nv_TransferSection(tpl, section, page);
    return;
  }
  const replacement_t title[] = {{"$title$", pageTitle(action)}};
  nv_TransferSection_r(tpl, section, page, 1, title);
}

const ActionRow* findAction(const char* action) {
  for (const ActionRow& row : kActions) {
    if (strcmp(row.action, action) == 0) return &row;
  }
  return nullptr;
}

// Writes the page frame with the refusal line and returns true when the
// request came from another site's page; else writes nothing.
bool refuseForeignRequest(FILE* tpl, FILE* page) {
  std::string why = foreignOriginReason(requestEnv);
  if (why.empty()) return false;
  transferSection(tpl, "HEADER_HTML", page, "");
  pagef(page,
        "<p>Request refused: %s. Actions that start a program or write a file run only from the console's own "
        "pages; nothing was done.</p>\n",
        why.c_str());
  nv_TransferSection(tpl, "FOOTER_HTML", page);
  return true;
}

}  // namespace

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
  std::string templatePath = root + "\\conf\\doc_templates_qx.conf";
  if (traceOn(TRACE_DEBUG)) pagef(page, "%s>>ConfFile '%s'\n", "makeDoc", templatePath.c_str());
  // The template path must fit the 256-byte buffer the page frame allows.
  FILE* tpl = templatePath.size() < 256 ? nv_FileOpen(templatePath.c_str(), "r") : nullptr;
  if (!tpl) {
    pagef(page, "%s>>Error opening config file %s\n", "makeDoc", templatePath.c_str());
    return false;
  }
  const ActionRow* row = findAction(action ? action : "");
  if (row && row->changesSomething && refuseForeignRequest(tpl, page)) {
    fclose(tpl);
    return true;
  }
  if (row) {
    PageContext context{tpl, page, what ? what : ""};
    for (const Step& step : row->steps) {
      if (step.section) transferSection(tpl, step.section, page, row->action);
      else if (step.view) step.view(context);
      else break;
    }
  }
  // The inner call opens the template a second time while this one is open.
  if (row && row->innerHomePage) makeDoc("hp", "check");
  fclose(tpl);
  return row != nullptr;
}
