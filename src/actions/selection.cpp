// selection.cpp: which rows of a query result were ticked, and the dispatch
// of "View", "Export" or "Send" once per ticked row.
//
// "qryexdata" rows are records of the series index file ("cb<number>");
// "qrycddata" rows are series keys of one directory ("cb_<key>", directory in
// "fs", or the database location in "dbloc" for the tree's rows). Every
// ticked row is processed, however many there are.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <unordered_set>
#include <vector>

#include "actions/actions.h"
#include "actions/series_walk.h"
#include "archive/index_reader.h"
#include "audit/audit.h"
#include "cgi/request.h"
#include "host/paths.h"
#include "html/page.h"
#include "jobs/job_follower.h"
#include "jobs/job_planner.h"
#include "jobs/job_send.h"
#include "pages/gateway.h"
#include "pages/repeat_guard.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/template.h"

namespace {

// The record number after "cb", read the way atoi reads (blanks, a sign,
// digits up to the first non-digit; none gives 0). The whole name is read,
// however long; a number beyond the range of long long saturates, which no
// index file reaches.
long long recordNumberOf(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    int digit = *text - '0';
    if (value > (LLONG_MAX - digit) / 10) {
      value = LLONG_MAX;
      while (*text >= '0' && *text <= '9') ++text;
      break;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

// The distinct submitted field names, released at the end of the scope.
struct FieldNames {
  char** names = nullptr;
  bool ok = false;
  FieldNames() { ok = getFormEntryNames(&names) == FORM_OK && names != nullptr; }
  ~FieldNames() {
    if (names) freeStringArray(names);
  }
};

using RecordOperation = bool (*)(FILE*, const index_record_t&, ActionTally&);
using DirectoryOperation = bool (*)(FILE*, const series_place_t&, const std::string&, ActionTally&);

// The database tree's form names its location ("dbloc" = "db_<section>")
// instead of a directory: its series are found through the location's
// index. The directory is the configured one, never one the request names.
// False, with a line, when the location cannot be used or a directory was
// named as well.
bool choosePlaceOfLocation(FILE* page, series_place_t& place) {
  std::string formName = formValue("dbloc");
  if (formName.empty()) return true;
  if (!place.directory.empty()) {
    pagef(page, "<p class=\"message\">Nothing done: the request names both a directory (fs) and a database "
                "location (dbloc).</p>\n");
    return false;
  }
  std::string problem;
  database_location_t location = findLocationByFormName(formName, &problem);
  if (!location.found) {
    pagef(page, "<p class=\"message\">Nothing done: %s.</p>\n", problem.c_str());
    auditFailure(true, problem);
    return false;
  }
  place.directory = location.directory;
  place.locationIndex = true;
  return true;
}

RecordOperation recordOperationFor(const char* what) {
  if (strcmp(what, "View") == 0) return viewIndexedSeries;
  if (strcmp(what, "Export") == 0) return exportIndexedSeries;
  if (strcmp(what, "Send") == 0) return sendIndexedSeries;
  return nullptr;
}

DirectoryOperation directoryOperationFor(const char* what) {
  if (strcmp(what, "View") == 0) return viewDirectorySeries;
  if (strcmp(what, "Export") == 0) return exportDirectorySeries;
  if (strcmp(what, "Send") == 0) return sendDirectorySeries;
  return nullptr;
}

// An export names its target in "export_path"; a target the request may not
// name refuses the whole action before any series is touched. True when the
// action may go on.
bool exportTargetAllowed(FILE* page, const char* what, ActionTally& tally) {
  if (strcmp(what, "Export") != 0) return true;
  std::string exportPath = formValue("export_path");
  if (exportPath.empty()) return true;  // said per series, as before
  ConfinedPath target = confineRequestPath("export_path", exportPath, true);
  if (!target.ok) {
    pagef(page, "%s<br>\n", target.message.c_str());
    tally.fail("Nothing exported: the export directory " + exportPath + " is not allowed");
  }
  return target.ok;
}

// The diagnostic lines of an action (its name, the submitted field names)
// stay in the page for whoever needs them, folded away from the outcome.
void openDiagnostics(FILE* page) { pagef(page, "<details class=\"diag\"><summary>Request details</summary>\n"); }
void closeDiagnostics(FILE* page) { pagef(page, "</details>\n"); }

const char* pastTense(const char* what) {
  if (strcmp(what, "View") == 0) return "shown";
  if (strcmp(what, "Export") == 0) return "copied";
  return "sent";
}

// ", 8 already there and not copied again" when an export found files in
// place, else "".
std::string keptText(long long kept) {
  if (kept <= 0) return "";
  return ", " + std::to_string(kept) + " already there and not copied again";
}

}  // namespace

// The line that ends the page: what was done, how many, what failed.
void writeActionSummary(FILE* page, const char* what, const ActionTally& tally) {
  // Images found done already (an export's files in place) were not
  // handled now: the summary does not count them as copied.
  const long long handled = tally.images - tally.failedImages - tally.keptImages;
  const std::string kept = keptText(tally.keptImages);
  std::string failed;
  for (const std::string& failure : tally.failures) failed += (failed.empty() ? "" : "; ") + failure;
  auditCounts(tally.seriesDone, static_cast<long long>(tally.failures.size()), failed);
  if (tally.failures.empty()) {
    pagef(page, "<p class=\"summary ok\">%s completed: %lld %s of %d series %s%s.</p>\n", what, handled,
          handled == 1 ? "image" : "images", tally.seriesDone, pastTense(what), kept.c_str());
    return;
  }
  pagef(page,
        "<div class=\"summary failed\"><p>%s finished with failures: %lld of %lld images %s%s, %d series "
        "complete, %zu failed:</p>\n<ul class=\"failures\">\n",
        what, handled, tally.images, pastTense(what), kept.c_str(), tally.seriesDone, tally.failures.size());
  for (const std::string& failure : tally.failures) pagef(page, "<li>%s</li>\n", failure.c_str());
  pagef(page, "</ul></div>\n");
}

namespace {

// Send and Export carry the result form's one-time token: a repeat of the
// same form answers with when it ran instead of running again. True when
// the action may run.
bool firstRunOfForm(FILE* page, const char* buttonField, const char* what) {
  if (strcmp(what, "Send") != 0 && strcmp(what, "Export") != 0) return true;
  token_claim_t claim = claimActionToken(what);
  if (claimLetsActionRun(page, claim)) return true;
  writeRepeatedActionPage(page, claim, buttonField, what);
  auditFailure(true, std::string("not run again: the form was sent before"));
  return false;
}

// A button pressed with no row ticked would give a heading and nothing else.
void sayNothingTicked(FILE* page, const char* what) {
  pagef(page,
        "<p class=\"message\">No series ticked: tick the rows of the series to %s in the result list, then press "
        "%s again.</p>\n",
        strcmp(what, "View") == 0 ? "view" : strcmp(what, "Export") == 0 ? "export" : "send", what);
}


// Send and Export run as jobs: the request plans them (every image of every
// ticked series, the target, who asked) and a detached worker runs them,
// so that the end of the request ends nothing. View runs in the request.
bool runsAsJob(const char* what) { return strcmp(what, "Send") == 0 || strcmp(what, "Export") == 0; }

// Records the planned transfer and follows it; a plan with no image (every
// row failed before a series was found) is written as it stands instead.
void runPlannedTransfer(FILE* page, const char* action, const char* what, JobPlanner& planner, ActionTally& tally) {
  job_plan_t plan = planner.finish();
  if (plan.itemCount() == 0) {
    for (const plan_entry_t& entry : plan.entries)
      if (entry.kind == plan_entry_t::Text) pageWriteHtml(page, entry.text);
    writeActionSummary(page, what, tally);
    return;
  }
  const bool send = strcmp(what, "Send") == 0;
  job_fields_t description;
  if (send) {
    send_command_t receiver = selectedReceiver();
    description = newJobDescription("send", what, receiver.name);
    description.emplace_back("command", receiver.command);
    description.emplace_back("takes_files", receiver.takesFiles ? "yes" : "no");
    description.emplace_back("timeout", std::to_string(sendTimeoutSeconds()));
  } else {
    std::string exportPath = confineRequestPath("export_path", formValue("export_path"), true).gatewayPath;
    description = newJobDescription("export", what, exportPath);
    description.emplace_back("export_path", exportPath);
  }
  description.emplace_back("action", action);
  description.emplace_back("trace", std::to_string(traceFlags));
  startAndFollowJob(page, description, plan);
}

}  // namespace

bool collectSelectedIndexes(FILE* page, std::vector<long long>& indexes) {
  indexes.clear();
  FieldNames fields;
  if (!fields.ok) return false;
  // One record named several ways ("cb0", "cb00", "cb+0") is processed once,
  // where it was first named: each name would otherwise start its own copy
  // or send of the same series.
  std::unordered_set<long long> seen;
  pagef(page, "<ul>\n");
  for (char** name = fields.names; *name; ++name) {
    pagef(page, "<li>");
    if (strncmp(*name, "cb", 2) == 0) {
      long long number = recordNumberOf(*name + 2);
      if (seen.insert(number).second) {
        indexes.push_back(number);
        pagef(page, "idx %lld\n", number);
      }
    }
    pagef(page, "%s\n", *name);
  }
  pagef(page, "</ul>\n");
  return true;
}

bool collectSelectedKeys(FILE* page, std::vector<std::string>& keys) {
  keys.clear();
  FieldNames fields;
  if (!fields.ok) return false;
  std::unordered_set<std::string> seen;  // each series once, as above
  const bool trace = traceOn(TRACE_DEBUG);
  if (trace) pagef(page, "<ul>\n");
  for (char** name = fields.names; *name; ++name) {
    if (trace) pagef(page, "<li>");
    if (strncmp(*name, "cb_", 3) == 0) {
      const char* key = *name + 3;
      // A series key is a UID of at most 64 characters; a longer name is no
      // row of a result list.
      if (strlen(key) > MAX_SELECTION_KEY) {
        pagef(page, "Selection %s refused: a series key has at most %d characters<br>\n", key,
              static_cast<int>(MAX_SELECTION_KEY));
      } else if (seen.insert(key).second) {
        keys.emplace_back(key);
        if (trace) pagef(page, "idx %s\n", key);
      }
    }
    if (trace) pagef(page, "%s\n", *name);
  }
  if (trace) pagef(page, "</ul>\n");
  return true;
}

bool runIndexedSeriesAction(FILE* tpl, FILE* page, const char* what) {
  const bool trace = traceOn(TRACE_DEBUG);
  nv_TransferSection(tpl, "DUMP_HEADER", page);
  openDiagnostics(page);
  pagef(page, "what=%s<br>\n", what);
  fflush(page);
  listFormFieldNames();
  fflush(stdout);

  std::vector<long long> indexes;
  collectSelectedIndexes(page, indexes);
  closeDiagnostics(page);
  if (trace) {
    for (size_t i = 0; i < indexes.size(); ++i) pagef(page, "idx[%zu]=%lld<br>\n", i, indexes[i]);
  }

  std::string indexPath = seriesIndexPath();
  if (trace) pagef(page, "<br>FDB_filename=%s<br>\n", indexPath.c_str());
  fflush(page);

  // Only the ticked records are read from the index (one read each): the
  // request costs what it acts on, not the size of the index. The open file
  // is the index as it was when the request began, also when idxgen renames
  // a new one into place meanwhile.
  SeriesIndexReader index;
  const bool opened = index.open(indexPath.c_str());
  const uint64_t records = index.count();
  if (trace) pagef(page, "Mapped %d indexes<br>\n", static_cast<int>(std::min<uint64_t>(records, INT_MAX)));

  ActionTally tally;
  RecordOperation operation = recordOperationFor(what);
  const bool knownAction = operation != nullptr;
  if (operation && indexes.empty()) {
    sayNothingTicked(page, what);
    operation = nullptr;
  }
  if (operation && !exportTargetAllowed(page, what, tally)) operation = nullptr;
  // From the token's claim to the worker's start, the request holds out.
  std::unique_ptr<JobPlanner> planner;
  if (operation && runsAsJob(what)) planner = std::make_unique<JobPlanner>(tally);
  if (operation && !firstRunOfForm(page, "qryexdata", what)) return true;
  FILE* out = planner ? planner->page() : page;
  if (operation) {
    for (size_t i = 0; i < indexes.size(); ++i) {
      if (trace) pagef(out, "idx[%zu]=%lld<br>\n", i, indexes[i]);
      if (!opened) {
        pagef(out, "Record %lld skipped: the series index %s is not available<br>\n", indexes[i],
              indexPath.c_str());
        tally.fail("Record " + std::to_string(indexes[i]) + " skipped: the series index " + indexPath +
                   " is not available");
        continue;
      }
      index_record_t record;
      if (!index.readRecord(indexes[i], &record)) {
        pagef(out, "Record %lld skipped: not in the series index (%lld records)<br>\n", indexes[i],
              static_cast<long long>(records));
        tally.fail("Record " + std::to_string(indexes[i]) + " skipped: not in the series index");
        continue;
      }
      operation(out, record, tally);
      fflush(out);
    }
  }
  if (planner)
    runPlannedTransfer(page, "qryexdata", what, *planner, tally);
  else if (knownAction && !indexes.empty())
    writeActionSummary(page, what, tally);
  return true;
}

bool runDirectorySeriesAction(FILE* tpl, FILE* page, const char* what) {
  const bool trace = traceOn(TRACE_DEBUG);
  nv_TransferSection(tpl, "DUMP_HEADER", page);
  openDiagnostics(page);
  pagef(page, "what=%s<br>\n", what);
  closeDiagnostics(page);
  // The whole value: a directory cut at a buffer size would be another one.
  // A directory named by the request must lie inside the gateway's drives;
  // none at all is said per series by the walk.
  series_place_t place;
  place.directory = formValue("fs");
  if (!place.directory.empty()) {
    ConfinedPath medium = confineRequestPath("fs", place.directory);
    if (!medium.ok) {
      pagef(page, "%s<br>\n", medium.message.c_str());
      return false;
    }
    place.directory = medium.gatewayPath;
  }
  if (!choosePlaceOfLocation(page, place)) return false;

  std::vector<std::string> keys;
  collectSelectedKeys(page, keys);
  if (trace) {
    for (size_t i = 0; i < keys.size(); ++i) pagef(page, "idx[%zu]=%s<br>\n", i, keys[i].c_str());
  }

  ActionTally tally;
  DirectoryOperation operation = directoryOperationFor(what);
  const bool knownAction = operation != nullptr;
  if (operation && keys.empty()) {
    sayNothingTicked(page, what);
    operation = nullptr;
  }
  if (operation && !exportTargetAllowed(page, what, tally)) operation = nullptr;
  std::unique_ptr<JobPlanner> planner;
  if (operation && runsAsJob(what)) planner = std::make_unique<JobPlanner>(tally);
  if (operation && !firstRunOfForm(page, "qrycddata", what)) return true;
  FILE* out = planner ? planner->page() : page;
  if (operation) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (trace) pagef(out, "idx[%zu]=%s<br>\n", i, keys[i].c_str());
      operation(out, place, keys[i], tally);
      fflush(out);
    }
  }
  if (planner)
    runPlannedTransfer(page, "qrycddata", what, *planner, tally);
  else if (knownAction && !keys.empty())
    writeActionSummary(page, what, tally);
  return true;
}
