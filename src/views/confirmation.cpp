// confirmation.cpp: the page that asks before a dangerous action runs.
#include <cstring>
#include <string>

#include "cgi/request.h"
#include "html/page.h"
#include "pages/repeat_guard.h"
#include "pages/views.h"
#include "toolkit/template.h"

namespace {

// An action that stops the gateway's work or rewrites its indexes. Its links
// lead here; only the form below runs it, by POST, so that a prefetch, a
// crawler or a click on an old bookmark changes nothing.
struct DangerousAction {
  const char* action;
  const char* title;
  const char* explanation;
  const char* button;
};

const DangerousAction kDangerous[] = {
    {"stop", "Stop servers",
     "Every receiver server of Receivers.conf is stopped. Partners cannot send to this gateway until the servers "
     "are started again; transfers in progress break off.",
     "Stop servers"},
    {"restart", "Restart servers",
     "Every receiver server of Receivers.conf is stopped and started again. Transfers in progress break off; "
     "a server that cannot be started again stays stopped.",
     "Restart servers"},
    {"idxgen", "Build the series index",
     "The series index of all database locations is written anew from their databases. On a large archive this "
     "takes a while; queries meanwhile see the old index.",
     "Build the series index"},
    {"idxgen2", "Rebuild the location indexes",
     "The database index of every location is re-created by reading its DICOM files again. The series index is "
     "not touched: queries see the new indexes once Build index has been run. On a large archive this takes long.",
     "Rebuild the indexes"},
    {"restore", "Write the restore selection",
     "The backup root is scanned and the restore list RestoreLocations.conf is written anew.", "Write the list"},
    {"hp", "Check the partners",
     "Every receiver and destination with an EchoCheck is asked for a C-ECHO; each check runs a program.",
     "Check now"},
};

const DangerousAction* findDangerous(const char* action) {
  for (const DangerousAction& d : kDangerous) {
    if (strcmp(d.action, action) == 0) return &d;
  }
  return nullptr;
}

}  // namespace

const char* confirmationTitle(const char* action) {
  static std::string title;
  const DangerousAction* dangerous = findDangerous(action ? action : "");
  if (!dangerous) return nullptr;
  title = std::string(dangerous->title) + "?";
  return title.c_str();
}

bool writeConfirmation(FILE* page, FILE* tpl, const char* action) {
  const DangerousAction* dangerous = findDangerous(action);
  if (!dangerous) {
    pagef(page, "<p class=\"message\">There is nothing to confirm for '%s'.</p>\n", action);
    return false;
  }
  // The form's one-time token: a reload of the page the form leads to runs
  // nothing again (stop and restart check it).
  std::string token = newActionToken();
  const replacement_t list[] = {{"$action$", dangerous->action},
                                {"$title$", dangerous->title},
                                {"$explanation$", dangerous->explanation},
                                {"$button$", dangerous->button},
                                {"$token$", token.c_str()}};
  nv_TransferSection_r(tpl, "CONFIRM", page, 5, list);
  return true;
}

bool writeRequestConfirmation(FILE* page, const char* action, const char* why) {
  const DangerousAction* dangerous = findDangerous(action);
  pagef(page, "<h1>Confirm: %s</h1>\n<section class=\"panel confirm\">\n", dangerous ? dangerous->title : action);
  if (dangerous) pagef(page, "<p>%s</p>\n", dangerous->explanation);
  pagef(page,
        "<p class=\"message\">Nothing was done yet: %s. Actions that start a program or write a file run from the "
        "console's own forms; press the button to run this one.</p>\n",
        why);
  // Relative, like every link of the console, so that it posts to the
  // address the request came to.
  pageWriteHtml(page, "<form method=\"post\" action=\"qxportal.exe\" id=\"confirm-request\" class=\"actions\">\n");
  bool upload = false;
  for (const form_entry_t* e = formEntries; e; e = e->next) {
    if (e->tempFileName && *e->tempFileName) {
      upload = true;  // a file cannot be carried over; it must be chosen again
      continue;
    }
    pagef(page, "<input type=\"hidden\" name=\"%s\" value=\"%s\">\n", e->name,
          std::string(e->value, e->valueLength).c_str());
  }
  pagef(page, "<button type=\"submit\" class=\"danger-button\">%s</button>", dangerous ? dangerous->button : "Run");
  pageWriteHtml(page, "<a class=\"button\" href=\"qxportal.exe?kv1=hp\">Cancel</a>\n</form>\n");
  if (upload) pagef(page, "<p class=\"message\">The uploaded file is not carried over; send the form again.</p>\n");
  pageWriteHtml(page, "</section>\n");
  return true;
}
