// status_tables.cpp: the destinations and receivers of the home page with
// the live status of each, checked through the installation's CheckSCP.bat.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "host/files.h"
#include "host/paths.h"
#include "host/process.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/rowhelpers.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/template.h"

namespace {

// The log every check script of old writes, whatever log it is given. Each
// check gives its script a log of its own (see CheckLog) and reads this one
// only when the script left its own log untouched.
const char* const CHECK_LOG = "c:\\temp\\isSCPRunning.log";
const char* const CHECK_DIRECTORY = "c:\\temp";
const char* const CHECK_LOG_NAME = "isSCPRunning.log";

// The log of one check: "c:\temp\<unique>\isSCPRunning.log" in a directory
// created exclusively for this check, so that checks of parallel requests
// never read each other's verdict and nobody else's file is written through.
// Removed with its directory at the end of the check. Empty path when the
// directory could not be made (the check then uses the fixed log alone).
class CheckLog {
 public:
  CheckLog() {
    std::string pattern = hostPath(CHECK_DIRECTORY) + "/qxcheck-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    hostDirectory_ = pattern;
    path_ = std::string(CHECK_DIRECTORY) + "\\" + pattern.substr(pattern.rfind('/') + 1) + "\\" + CHECK_LOG_NAME;
  }
  ~CheckLog() {
    if (hostDirectory_.empty()) return;
    unlink((hostDirectory_ + "/" + CHECK_LOG_NAME).c_str());
    rmdir(hostDirectory_.c_str());
  }
  CheckLog(const CheckLog&) = delete;
  CheckLog& operator=(const CheckLog&) = delete;
  // The gateway path handed to the script; "" when there is none.
  const std::string& path() const { return path_; }

 private:
  std::string hostDirectory_;
  std::string path_;
};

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
// not answer; anything else, an empty log included, means it answered. The
// log is this check's own; a site script that writes the fixed log instead
// is still understood, as before, through that log.
bool checkScpRunning(FILE* page, const char* echoArguments) {
  gwUnlink(CHECK_LOG);
  CheckLog own;
  const std::string logPath = own.path().empty() ? CHECK_LOG : own.path();
  std::string command = std::string("CheckSCP.bat ") + echoArguments + " " + logPath;
  if (command.size() > MAX_TEXT) {
    pagef(page, "<p class=\"message\">The check arguments '%s' are too long.</p>\n", echoArguments);
    return false;
  }
  if (StartProcess(command.c_str(), 0, 0) == 0) {
    pagef(page, "can't invoke %s\n", command.c_str());
    return false;
  }
  FILE* log = gwFopen(logPath.c_str(), "r");
  if (!log && logPath != CHECK_LOG) log = gwFopen(CHECK_LOG, "r");
  if (!log) {
    pagef(page, "fopen error %s\n", logPath.c_str());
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
