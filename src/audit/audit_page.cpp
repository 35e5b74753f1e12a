// audit_page.cpp: the audit log as a page, newest record first.
#include "audit/audit_page.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "audit/audit.h"
#include "audit/audit_log.h"
#include "cgi/request.h"
#include "host/files.h"
#include "html/page.h"

namespace {

// At most this many matching records are written, counted from the newest.
constexpr size_t kMaxShown = 500;
// 256 MiB. When a log is larger than this, only its start is read and its chain is not checked.
constexpr size_t kMaxLogBytes = 256u << 20;  // larger logs: verify with qxaudit

// Reverses xmlEscape: the five named entities and decimal character references become their
// characters.
std::string unescapeXml(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    size_t semi = text.find(';', i);
    // An '&' with no ';' after it is kept as a literal character.
    if (semi == std::string::npos) {
      out += text[i];
      continue;
    }
    std::string entity = text.substr(i + 1, semi - i - 1);
    if (entity == "amp") out += '&';
    else if (entity == "lt") out += '<';
    else if (entity == "gt") out += '>';
    else if (entity == "quot") out += '"';
    else if (entity == "apos") out += '\'';
    else if (entity.size() > 1 && entity[0] == '#') out += static_cast<char>(atoi(entity.c_str() + 1));
    else out += "&" + entity + ";";
    // Jumps to the ';', and the loop's ++i then moves past it.
    i = semi;
  }
  return out;
}

// The value of attribute name in the first element <element ...> at or after from.
std::string attributeOf(const std::string& xml, const char* element, const char* name, size_t from = 0,
                        size_t* elementAt = nullptr) {
  // The space after the element name keeps "<EventID " from matching a longer element name that
  // begins the same way.
  std::string open = std::string("<") + element + " ";
  size_t at = xml.find(open, from);
  if (at == std::string::npos) return "";
  // elementAt is written only when the element is found, so callers preset it to npos to tell a
  // missing element from a missing attribute.
  if (elementAt) *elementAt = at;
  // The attribute is searched only in this tag, up to its first '>', so attributes of later
  // elements cannot match.
  size_t end = xml.find('>', at);
  std::string tag = xml.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The leading space makes " UserID=" miss "AlternativeUserID=".
  std::string key = std::string(" ") + name + "=\"";
  size_t v = tag.find(key);
  if (v == std::string::npos) return "";
  v += key.size();
  size_t q = tag.find('"', v);
  return unescapeXml(tag.substr(v, q == std::string::npos ? std::string::npos : q - v));
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool containsNoCase(const std::string& text, const std::string& part) {
  // An empty part matches every text, so an empty Action filter passes all records.
  return part.empty() || lower(text).find(lower(part)) != std::string::npos;
}

// Names the four AuditOutcome values; any other number reads as "unknown".
const char* outcomeText(int outcome) {
  switch (outcome) {
    case 0: return "success";
    case 4: return "minor failure";
    case 8: return "serious failure";
    case 12: return "major failure";
  }
  return "unknown";
}

}  // namespace

bool readAuditRecord(const std::string& line, audit_record_t& r) {
  std::string xml(frameMessage(line));
  // A line without an AuditMessage element is no record, and writeAuditPage skips it.
  if (xml.find("<AuditMessage>") == std::string::npos) return false;
  r.time = attributeOf(xml, "EventIdentification", "EventDateTime");
  r.outcome = atoi(attributeOf(xml, "EventIdentification", "EventOutcomeIndicator").c_str());
  r.eventId = attributeOf(xml, "EventID", "csd-code");
  r.eventName = attributeOf(xml, "EventID", "originalText");
  size_t d = xml.find("<EventOutcomeDescription>");
  if (d != std::string::npos) {
    d += strlen("<EventOutcomeDescription>");
    // The description runs up to the next '<', which is its closing tag.
    r.outcomeDescription = unescapeXml(xml.substr(d, xml.find('<', d) - d));
  }
  size_t participant = 0;
  // The first ActiveParticipant is the requesting user, as auditMessageXml writes it. Its position
  // bounds the search for the RoleIDCode that holds the action.
  r.user = attributeOf(xml, "ActiveParticipant", "UserID", 0, &participant);
  // The address also comes from the first ActiveParticipant, since this search starts at 0.
  r.address = attributeOf(xml, "ActiveParticipant", "NetworkAccessPointID");
  r.action = attributeOf(xml, "RoleIDCode", "originalText", participant);
  size_t at = 0;
  for (;;) {
    size_t objectAt = std::string::npos;
    std::string id = attributeOf(xml, "ParticipantObjectIdentification", "ParticipantObjectID", at, &objectAt);
    // Only a missing element ends the loop; an object with an empty ID is still recorded.
    if (objectAt == std::string::npos) break;
    // The ID type is searched from this object's own start, so the text belongs to this object.
    std::string kind = attributeOf(xml, "ParticipantObjectIDTypeCode", "originalText", objectAt);
    // "Patient Number" is the meaning patientObject gives its ID type. Only these IDs feed the
    // Patient ID filter.
    if (kind == "Patient Number") r.patientIds.push_back(id);
    r.objects.push_back(kind + " " + id);
    // Searching from one past this object finds the next one.
    at = objectAt + 1;
  }
  return true;
}

bool writeAuditPage(FILE* page) {
  pagef(page, "<h1>Audit log</h1>\n");
  const std::string path = auditLogPath();
  // The page returns false when no log path is set or the file cannot be opened; the page then
  // holds only a message.
  if (path.empty()) {
    pagef(page, "<p class=\"message\">No audit log is configured (setting QX_AUDIT_LOG).</p>\n");
    return false;
  }
  const std::string user = formValue("user"), action = formValue("action"), patient = formValue("patient"),
                    from = formValue("from"), to = formValue("to");
  pagef(page,
        "<form class=\"inline\" method=\"get\" action=\"qxportal.exe\"><input type=\"hidden\" name=\"kv1\" "
        "value=\"audit\"><label>User <input type=\"text\" name=\"user\" value=\"%s\" size=\"12\"></label> "
        "<label>Action <input type=\"text\" name=\"action\" value=\"%s\" size=\"12\"></label> "
        "<label>Patient ID <input type=\"text\" name=\"patient\" value=\"%s\" size=\"12\"></label> "
        "<label>From <input type=\"date\" name=\"from\" value=\"%s\"></label> "
        "<label>To <input type=\"date\" name=\"to\" value=\"%s\"></label> "
        "<button type=\"submit\" class=\"secondary\">Filter</button></form>\n",
        user.c_str(), action.c_str(), patient.c_str(), from.c_str(), to.c_str());
  FILE* f = gwFopen(path.c_str(), "r");
  if (!f) {
    pagef(page, "<p class=\"message\">The audit log %s cannot be read: %s.</p>\n", path.c_str(), strerror(errno));
    return false;
  }
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < kMaxLogBytes) text.append(buffer, n);
  // feof is set only when reading reached the end of the file, so a stop at the size limit leaves
  // whole false.
  const bool whole = feof(f);
  fclose(f);
  if (whole) {
    // With rotation on, the log goes on from its rotated files (qxaudit
    // verify checks them together).
    const char* rotation = getenv("QX_AUDIT_ROTATE_BYTES");
    // Any non-empty rotation setting is passed as true.
    chain_verdict_t verdict = verifyAuditChain(text, rotation && *rotation);
    if (verdict.intact)
      pagef(page, "<p class=\"summary ok\">%s: %lld records, chain intact.</p>\n", path.c_str(), verdict.lines);
    else
      pagef(page, "<p class=\"summary failed\">%s: the chain is broken at %s.</p>\n", path.c_str(),
            verdict.problem.c_str());
  } else {
    pagef(page, "<p class=\"message\">%s is larger than %zu MB: only its start is shown; check it with qxaudit "
          "verify.</p>\n", path.c_str(), kMaxLogBytes >> 20);
  }
  std::vector<std::string_view> lines = splitLogLines(text);
  pagef(page,
        "<div class=\"table-wrap\"><table class=\"audit\">\n<thead><tr><th class=\"num\">No.</th><th>Time</th>"
        "<th>User</th><th>Client</th><th>Action</th><th>Event</th><th>Outcome</th><th>Objects</th></tr></thead>\n"
        "<tbody>\n");
  size_t shown = 0;
  // Walks the lines from last to first, so the newest appended records come first, until 500 have
  // been shown.
  for (size_t i = lines.size(); i-- > 0 && shown < kMaxShown;) {
    audit_record_t r;
    // Line numbers count from 1, as in the file.
    r.line = static_cast<long long>(i + 1);
    if (!readAuditRecord(std::string(lines[i]), r)) continue;
    // User and patient ID must match exactly, while the action filter is a case-insensitive
    // substring of the action and the event name.
    if (!user.empty() && r.user != user) continue;
    if (!containsNoCase(r.action + " " + r.eventName, action)) continue;
    if (!patient.empty() && std::find(r.patientIds.begin(), r.patientIds.end(), patient) == r.patientIds.end())
      continue;
    // The first ten characters of EventDateTime are the date as YYYY-MM-DD, the same form the date
    // inputs send. Plain string comparison therefore orders days, and both from and to are
    // inclusive.
    const std::string day = r.time.substr(0, 10);
    if (!from.empty() && day < from) continue;
    if (!to.empty() && day > to) continue;
    std::string objects;
    for (const std::string& o : r.objects) objects += (objects.empty() ? "" : "; ") + o;
    pagef(page,
          "<tr><td class=\"num\">%lld</td><td class=\"mono\">%s</td><td>%s</td><td class=\"mono\">%s</td>"
          "<td>%s</td><td>%s %s</td><td><span class=\"status\" data-outcome=\"%d\">%d %s</span><small "
          "class=\"why\">%s</small></td><td class=\"mono\">%s</td></tr>\n",
          r.line, r.time.c_str(), r.user.c_str(), r.address.c_str(), r.action.c_str(), r.eventId.c_str(),
          r.eventName.c_str(), r.outcome, r.outcome, outcomeText(r.outcome), r.outcomeDescription.c_str(),
          objects.c_str());
    ++shown;
  }
  // Exactly 500 matches also shows the note, because the loop stops there without knowing whether
  // older matches exist.
  pagef(page, "</tbody></table></div>\n<p class=\"lead\">%zu records shown%s.</p>\n", shown,
        shown == kMaxShown ? " (the newest that match; narrow the filter for older ones)" : "");
  return true;
}
