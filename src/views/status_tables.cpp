// status_tables.cpp: the destinations and receivers of the home page with
// the live status of each, checked through the installation's CheckSCP.bat.
#include <cstring>
#include <string>

#include "host/files.h"
#include "host/process.h"
#include "pages/gateway.h"
#include "pages/page.h"
#include "pages/rowhelpers.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/template.h"

namespace {

// One fixed log for every check: each check deletes it before its script runs.
const char* const CHECK_LOG = "c:\\temp\\isSCPRunning.log";

// The command line and the log link each fit 255 characters.
constexpr size_t MAX_TEXT = 255;

enum class Table { Destinations, Receivers };

// One table: header, a row per section with its status, footer.
bool writeStatusTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest, Table table) {
  const bool receivers = table == Table::Receivers;
  std::string path = gatewayRoot() + "\\conf\\" + baseName + ".conf";
  KeyValueHandling config(path.c_str());
  nv_TransferSection(tpl, receivers ? "TABLE_RECEIVER_HEADER" : "TABLE_DESTINATION_HEADER", page);
  const bool check = checkRequest && strcmp(checkRequest, "check") == 0;
  int shade = 0;
  for (int s = 0; config.sectionValid(); ++s, config.nextSection()) {
    if (traceOn(TRACE_DEBUG))
      pagef(page, "%d - mydb.section=%s, num_items=%d\n", s, config.sectionName(), config.itemCount());
    const char* status = "echo not configured";
    std::string logLink;
    shade = !shade;
    for (int i = 0; config.itemValid(); ++i, config.nextItem()) {
      if (traceOn(TRACE_DEBUG))
        pagef(page, "  %d - name=%s, value=%s\n", i, config.itemName(), config.itemValue());
      if (strcmp(config.itemName(), "EchoCheck") == 0) {
        status = "unknown";
        if (check) {
          status = "down";
          if (checkScpRunning(page, config.itemValue())) status = "running";
        }
      }
      if (receivers && strcmp(config.itemName(), "LogFile") == 0) {
        logLink = std::string("/QX/log/") + config.itemValue() + ".log";
        if (logLink.size() > MAX_TEXT) {
          pagef(page, "<p class=\"message\">The LogFile of '%s' is too long for a link.</p>\n", config.sectionName());
          logLink.clear();
        }
      }
    }
    if (receivers)
      do_docrec_params(page, tpl, "TABLE_RECEIVER", config.sectionName(), status, logLink.c_str(), shade);
    else
      do_doc_params(page, tpl, "TABLE_DESTINATION", config.sectionName(), status, shade);
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  return true;
}

}  // namespace

// Runs "CheckSCP.bat <arguments> <log>" and reads its verdict from the log:
// a piece (of at most 15 characters) starting with '1' means the partner did
// not answer; anything else, an empty log included, means it answered.
bool checkScpRunning(FILE* page, const char* echoArguments) {
  gwUnlink(CHECK_LOG);
  std::string command = std::string("CheckSCP.bat ") + echoArguments + " " + CHECK_LOG;
  if (command.size() > MAX_TEXT) {
    pagef(page, "<p class=\"message\">The check arguments '%s' are too long.</p>\n", echoArguments);
    return false;
  }
  if (StartProcess(command.c_str(), 0, 0) == 0) {
    pagef(page, "can't invoke %s\n", command.c_str());
    return false;
  }
  FILE* log = gwFopen(CHECK_LOG, "r");
  if (!log) {
    pagef(page, "fopen error %s\n", CHECK_LOG);
    return false;
  }
  bool answers = true;
  char piece[16];
  while (fgets(piece, sizeof piece, log)) {
    if (piece[0] == '1') answers = false;
  }
  fclose(log);
  return answers;
}

bool writeDestinationTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest) {
  return writeStatusTable(page, tpl, baseName, checkRequest, Table::Destinations);
}

bool writeReceiverTable(FILE* page, FILE* tpl, const char* baseName, const char* checkRequest) {
  return writeStatusTable(page, tpl, baseName, checkRequest, Table::Receivers);
}
