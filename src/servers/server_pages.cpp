// server_pages.cpp: the "stop" and "restart" pages around the server control:
// heading, one-time token, outcome line.
#include <string>

#include "html/page.h"
#include "pages/repeat_guard.h"
#include "pages/views.h"
#include "servers/server_control.h"

namespace {

// Counts with the right noun: 1 gives "1 receiver", 3 gives "3 receivers".
std::string receiversText(int count) { return std::to_string(count) + (count == 1 ? " receiver" : " receivers"); }

// The line after the progress block: what the operator wanted to know.
void writeOutcome(FILE* page, bool restart, const server_tally_t& tally) {
  // An empty receivers file is reported as a failure, whatever a stop or restart would otherwise
  // have counted.
  if (tally.receivers == 0) {
    pagef(page, "<p class=\"summary failed\">The receivers file lists no receivers: nothing was %s.</p>\n",
          restart ? "restarted" : "stopped");
    return;
  }
  if (restart) {
    // A restart is "ok" only when every listed receiver still ran after its pause and the start
    // was not cut short by a log configuration; 3 running of 3 receivers gives "3 of 3 receivers
    // running again."
    bool all = tally.running == tally.receivers && !tally.aborted;
    // A start that ended at a log configuration left its block open.
    if (tally.aborted) pagef(page, "</PRE>\n");
    pagef(page, "<p class=\"summary %s\">%d of %s running again%s.</p>\n", all ? "ok" : "failed", tally.running,
          receiversText(tally.receivers).c_str(), tally.aborted ? "; the start ended early (see above)" : "");
    return;
  }
  // Only a positive count adds a clause: 2 gives "; 2 were not running".
  std::string notRunning =
      tally.notRunning > 0 ? "; " + std::to_string(tally.notRunning) + " " + (tally.notRunning == 1 ? "was" : "were") +
                                 " not running"
                           : "";
  pagef(page, "<p class=\"summary ok\">%d of %s stopped%s.</p>\n", tally.stopped,
        receiversText(tally.receivers).c_str(), notRunning.c_str());
}

// A reload or resubmission of the question's form runs nothing.
bool firstRunOfQuestion(FILE* page, bool restart) {
  const char* what = restart ? "Restart servers" : "Stop servers";
  token_claim_t claim = claimActionToken(what);
  // A claim that lets the action run ends the check here; any other result explains below why
  // nothing ran.
  if (claimLetsActionRun(page, claim)) return true;
  const char* done = restart ? "restarted" : "stopped";
  // Any refusal other than a repeat is reported as a token this console did not write.
  if (claim.result == TokenClaim::Repeated)
    pagef(page,
          "<p class=\"summary failed\">Nothing was %s: this form already ran at %s. A reload, Back and resubmit "
          "or a second click sends a form twice. Use %s in the menu to do it again.</p>\n",
          done, repeatedAtText(claim).c_str(), what);
  else
    pagef(page, "<p class=\"summary failed\">Nothing was %s: the form's one-time token is not one this console "
                "wrote.</p>\n",
          done);
  return false;
}

}  // namespace

bool writeServerControlPage(FILE* page, bool restart, const char* receiversPath) {
  pagef(page, "<h1>%s</h1>\n", restart ? "Restart servers" : "Stop servers");
  // The heading is written first, so a refused form still shows which action it was.
  if (!firstRunOfQuestion(page, restart)) return false;
  server_tally_t tally;
  bool done = restart ? restartServersCounted(page, receiversPath, tally)
                      : stopServersCounted(page, receiversPath, tally);
  // The outcome line follows the progress block whether or not the control ran to its end.
  writeOutcome(page, restart, tally);
  return done;
}
