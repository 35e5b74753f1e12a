// index_query.cpp: the index query ("qryex") over the series index file,
// its result rows, and the send options shared by the archive queries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <string_view>

#include "archive/index_reader.h"
#include "archive/index_record.h"
#include "archive/queries.h"
#include "cgi/request.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/rowhelpers.h"
#include "pages/trace.h"
#include "pages/repeat_guard.h"
#include "pages/views.h"
#include "toolkit/casefold.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"
#include "toolkit/template.h"

bool compactDate(const char* formDate, char* key) {
  key[0] = 0;
  size_t len = strlen(formDate);
  if (len == 0) return true;
  if (len < 10) return false;
  const int from[8] = {0, 1, 2, 3, 5, 6, 8, 9};
  for (int i = 0; i < 8; ++i) key[i] = formDate[from[i]];
  key[8] = 0;
  return true;
}

void upcaseInPlace(char* text) { foldCaseInPlace(text, strlen(text)); }

std::string trimBlanks(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

void trimBlanksInPlace(char* text) {
  std::string trimmed = trimBlanks(text);
  memcpy(text, trimmed.c_str(), trimmed.size() + 1);
}

void printIndexRow(FILE* page, int64_t recordNumber, const index_record_t* r) {
  // Same text as pagef with the row format, built directly: a query may list
  // many thousands of rows. Every text is HTML-escaped and bounded by its
  // field (a file not written by this program may lack terminators).
  static std::string row;
  row.clear();
  auto text = [](const char* field, size_t size) { return std::string_view(field, strnlen(field, size)); };
  std::string n = std::to_string(recordNumber);
  row += "<tr><td><input type=\"checkbox\" id=\"cb";
  row += n;
  row += "\" name=\"cb";
  row += n;
  // The box's accessible name says which series it selects.
  row += "\" aria-label=\"Select ";
  appendHtmlEscaped(row, text(r->patient_name, sizeof r->patient_name));
  row += ", series ";
  row += std::to_string(r->series_number);
  row += " ";
  appendHtmlEscaped(row, text(r->series_description, sizeof r->series_description));
  row += "\"/></td><td>";
  appendHtmlEscaped(row, text(r->patient_name, sizeof r->patient_name));
  row += "</td><td>";
  appendHtmlEscaped(row, text(r->study_description, sizeof r->study_description));
  row += "</td><td>";
  appendHtmlEscaped(row, text(r->study_date, sizeof r->study_date));
  row += "</td><td>";
  appendHtmlEscaped(row, text(r->study_id, sizeof r->study_id));
  row += "</td><td>";
  appendHtmlEscaped(row, text(r->series_description, sizeof r->series_description));
  row += "</td><td>";
  row += std::to_string(r->series_number);
  row += "</td><td>";
  row += std::to_string(r->location_number);
  row += "</td>\n";
  pageWriteHtml(page, row);
}

bool writeSendOptions(FILE* tpl, FILE* page) {
  nv_TransferSection(tpl, "QRY", page);
  std::string receivers = confPath("receivers.conf");
  KeyValueHandling reader(receivers.c_str());
  for (int k = 0; reader.sectionValid(); ++k, reader.nextSection()) {
    if (traceOn(TRACE_DEBUG))
      pagef(page, "%d - mydb.section=%s, num_items=%d\n", k, reader.sectionName(), reader.itemCount());
    std::string key = std::to_string(k);
    do_doc_params(page, tpl, "QRY_SEND_OPTIONS", key.c_str(), reader.sectionName(), 0);
  }
  nv_TransferSection(tpl, "QRY_SEND_END", page);
  return true;
}

namespace {

// A needle to look for, ignoring case, within a text field of a record
// (bounded by the field's size). Both sides are compared in capitals (see
// toolkit/casefold.h); an ASCII needle is matched byte by byte on the fly,
// since no folded non-ASCII letter is an ASCII byte. A '*' in the needle
// stands for any characters: its pieces are found in their order
// ("MÜL*ER" finds "MÜLLER"); a needle of stars alone matches every text.
struct CaseFreeNeedle {
  std::string folded;
  std::vector<std::string> pieces;  // the needle split at '*', empty pieces left out
  bool ascii = true;
  bool wildcard = false;
  unsigned char first = 0;

  explicit CaseFreeNeedle(const char* text) : folded(foldCase(text)), ascii(!hasNonAscii(folded)) {
    first = folded.empty() ? 0 : static_cast<unsigned char>(folded[0]);
    wildcard = folded.find('*') != std::string::npos;
    for (size_t at = 0; wildcard && at <= folded.size();) {
      size_t star = folded.find('*', at);
      if (star == std::string::npos) star = folded.size();
      if (star > at) pieces.push_back(folded.substr(at, star - at));
      at = star + 1;
    }
  }

  static unsigned char up(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

  bool foundIn(const char* field, size_t size) const {
    size_t len = strnlen(field, size);
    if (wildcard) return piecesFoundIn(field, len);
    const size_t length = folded.size();
    if (length > len) return false;
    if (!ascii) {
      char buffer[256];
      if (len > sizeof buffer) len = sizeof buffer;
      memcpy(buffer, field, len);
      foldCaseInPlace(buffer, len);
      return std::string_view(buffer, len).find(folded) != std::string_view::npos;
    }
    const unsigned char* f = reinterpret_cast<const unsigned char*>(field);
    const unsigned char* n = reinterpret_cast<const unsigned char*>(folded.data());
    for (size_t i = 0; i + length <= len; ++i) {
      if (up(f[i]) != first) continue;
      size_t j = 1;
      while (j < length && up(f[i + j]) == n[j]) ++j;
      if (j == length) return true;
    }
    return false;
  }

  bool piecesFoundIn(const char* field, size_t len) const {
    char buffer[256];
    if (len > sizeof buffer) len = sizeof buffer;
    memcpy(buffer, field, len);
    foldCaseInPlace(buffer, len);
    std::string_view text(buffer, len);
    size_t at = 0;
    for (const std::string& piece : pieces) {
      size_t found = text.find(piece, at);
      if (found == std::string_view::npos) return false;
      at = found + piece.size();
    }
    return true;
  }
};

// Texts of one record field compared byte-wise with a key, bounded by the
// field's size (a field without terminator counts up to its end).
int compareField(const char* field, size_t size, const char* key) {
  size_t len = strnlen(field, size);
  size_t keyLen = strlen(key);
  int c = memcmp(field, key, len < keyLen ? len : keyLen);
  if (c != 0) return c;
  return len < keyLen ? -1 : (len > keyLen ? 1 : 0);
}

struct IndexCriteria {
  char patientName[256], studyDescription[256], seriesDescription[256], studyId[256];
  char dateMin[16], dateMax[16], seriesNumber[256], fs[16];
  char minKey[9], maxKey[9];
  int seriesNumberValue = 0, location = 0;
};

// True when the record meets every active criterion; the date range is
// always active. The tests that reject most records come first; each test is independent, so the
// order does not change which records are listed.
bool meetsAll(const index_record_t& r, const IndexCriteria& c, const CaseFreeNeedle* name,
              const CaseFreeNeedle* study, const CaseFreeNeedle* series) {
  if (c.location != -1 && r.location_number != c.location) return false;
  if (c.seriesNumber[0] && r.series_number != c.seriesNumberValue) return false;
  if (name && !name->foundIn(r.patient_name, sizeof r.patient_name)) return false;
  if (c.studyId[0] && compareField(r.study_id, sizeof r.study_id, c.studyId) != 0) return false;
  if (study && !study->foundIn(r.study_description, sizeof r.study_description)) return false;
  if (series && !series->foundIn(r.series_description, sizeof r.series_description)) return false;
  if (compareField(r.study_date, sizeof r.study_date, c.minKey) < 0) return false;
  if (compareField(r.study_date, sizeof r.study_date, c.maxKey) > 0) return false;
  return true;
}

// Rows on one result page: a million series would be 175 MB of HTML. The
// rows of a page keep their record numbers, so the series actions work on
// any page. QX_QUERY_PAGE_ROWS sets another size.
uint64_t rowsPerPage() {
  const char* setting = getenv("QX_QUERY_PAGE_ROWS");
  long long rows = setting ? atoll(setting) : 0;
  return rows > 0 ? static_cast<uint64_t>(rows) : 2000;
}

// The criteria as the operator typed them (before upper-casing), for the
// page links and the explanation of an empty result.
struct TypedCriteria {
  std::string patientName, studyDescription, seriesDescription, studyId, dateMin, dateMax, seriesNumber, fs;
};

std::string pageLink(const TypedCriteria& t, uint64_t start) {
  std::string startText = std::to_string(start);
  return programLink({{"qryex", "Search"},
                      {"patient_name", t.patientName},
                      {"study_description", t.studyDescription},
                      {"series_description", t.seriesDescription},
                      {"study_id", t.studyId},
                      {"studate_min", t.dateMin},
                      {"studate_max", t.dateMax},
                      {"series_number", t.seriesNumber},
                      {"fs", t.fs},
                      {"start", startText}});
}

// "N series found", or which of them this page shows, with links to the
// pages before and after it.
void writeResultCount(FILE* page, const TypedCriteria& typed, uint64_t found, uint64_t start, uint64_t perPage) {
  if (found <= perPage && start == 0) {
    pagef(page, "<p class=\"count\">%llu series found.</p>\n", static_cast<unsigned long long>(found));
    return;
  }
  uint64_t last = std::min(found, start + perPage);
  if (start >= found)
    pagef(page, "<p class=\"count\">%llu series found; none from number %llu on.</p>\n",
          static_cast<unsigned long long>(found), static_cast<unsigned long long>(start + 1));
  else
    pagef(page, "<p class=\"count\">%llu series found; series %llu to %llu are listed.</p>\n",
          static_cast<unsigned long long>(found), static_cast<unsigned long long>(start + 1),
          static_cast<unsigned long long>(last));
  pagef(page, "<nav class=\"pages\">");
  if (start > 0)
    pagef(page, "<a class=\"button\" href=\"%s\">Previous %llu</a> ",
          pageLink(typed, start > perPage ? start - perPage : 0).c_str(), static_cast<unsigned long long>(perPage));
  if (last < found)
    pagef(page, "<a class=\"button\" href=\"%s\">Next %llu</a>", pageLink(typed, last).c_str(),
          static_cast<unsigned long long>(std::min(perPage, found - last)));
  pagef(page, "</nav>\n");
}

// An empty result repeats the criteria and names the likely causes.
void explainNoSeries(FILE* page, const TypedCriteria& t, uint64_t indexed) {
  pagef(page, "<div class=\"message\">No series found for: ");
  struct Shown {
    const char* label;
    const std::string& value;
  };
  const Shown shown[] = {{"patient name", t.patientName},     {"study description", t.studyDescription},
                         {"series description", t.seriesDescription}, {"study ID", t.studyId},
                         {"series number", t.seriesNumber}};
  for (const Shown& s : shown)
    if (!s.value.empty()) pagef(page, "%s &ldquo;%s&rdquo;, ", s.label, s.value.c_str());
  pagef(page, "study date from %s to %s.", t.dateMin.empty() ? "(any)" : t.dateMin.c_str(),
        t.dateMax.empty() ? "(empty)" : t.dateMax.c_str());
  pagef(page, "<ul>\n");
  int causes = 0;
  if (t.dateMax.empty()) {
    pagef(page, "<li>The &ldquo;to&rdquo; date is empty: only series without a study date are listed.</li>\n");
    ++causes;
  }
  if (!t.dateMin.empty() && !t.dateMax.empty() && t.dateMin > t.dateMax) {
    pagef(page, "<li>The &ldquo;from&rdquo; date %s lies after the &ldquo;to&rdquo; date %s.</li>\n",
          t.dateMin.c_str(), t.dateMax.c_str());
    ++causes;
  }
  if (indexed == 0) {
    pagef(page, "<li>The series index holds no series: build it with Build index (Maintenance menu).</li>\n");
    ++causes;
  } else if (causes == 0) {
    pagef(page,
          "<li>No series of the %llu in the series index meets every criterion; images stored since the index was "
          "built are found after Build index.</li>\n",
          static_cast<unsigned long long>(indexed));
  }
  pagef(page, "</ul></div>\n");
}

}  // namespace

bool queryIndex(FILE* tpl, FILE* page) {
  IndexCriteria c;
  getFormString("patient_name", c.patientName, sizeof c.patientName);
  getFormString("study_description", c.studyDescription, sizeof c.studyDescription);
  getFormString("series_description", c.seriesDescription, sizeof c.seriesDescription);
  getFormString("study_id", c.studyId, sizeof c.studyId);
  getFormString("studate_min", c.dateMin, sizeof c.dateMin);
  getFormString("studate_max", c.dateMax, sizeof c.dateMax);
  getFormString("series_number", c.seriesNumber, sizeof c.seriesNumber);
  getFormString("fs", c.fs, sizeof c.fs);
  // Blanks around a typed or pasted text are no part of what is looked for.
  for (char* text : {c.patientName, c.studyDescription, c.seriesDescription, c.studyId, c.dateMin, c.dateMax,
                     c.seriesNumber})
    trimBlanksInPlace(text);
  char startText[32] = {0};
  getFormString("start", startText, sizeof startText);
  const uint64_t start = static_cast<uint64_t>(std::max<long long>(0, atoll(startText)));
  const TypedCriteria typed{c.patientName, c.studyDescription, c.seriesDescription, c.studyId,
                            c.dateMin,     c.dateMax,          c.seriesNumber,      c.fs};
  upcaseInPlace(c.patientName);
  upcaseInPlace(c.studyDescription);
  upcaseInPlace(c.seriesDescription);
  if (traceOn(TRACE_DEBUG)) {
    pagef(page, "Query attributes:<br>\n");
    pagef(page,
          "patient_name='%s', study_description='%s', series_description='%s', study_id='%s', "
          "studate_min='%s', studate_max='%s', series_number='%s', fs='%s'<br>\n",
          c.patientName, c.studyDescription, c.seriesDescription, c.studyId, c.dateMin, c.dateMax,
          c.seriesNumber, c.fs);
    pagef(page, "<br>\n");
  }
  // A date that is not of the form YYYY-MM-DD cannot be made into a key:
  // the query says so and lists nothing rather than guess a range.
  bool datesValid = true;
  if (!compactDate(c.dateMin, c.minKey)) {
    pagef(page, "The date '%s' is not of the form YYYY-MM-DD; no series listed<br>\n", c.dateMin);
    datesValid = false;
  }
  if (!compactDate(c.dateMax, c.maxKey)) {
    pagef(page, "The date '%s' is not of the form YYYY-MM-DD; no series listed<br>\n", c.dateMax);
    datesValid = false;
  }
  c.seriesNumberValue = atoiText(c.seriesNumber);
  c.location = atoiText(c.fs);

  DicomDB noIndex("", "-idx");  // kept for the page's lifetime; no effect

  std::string indexPath = seriesIndexPath();
  if (traceOn(TRACE_DEBUG)) pagef(page, "<br>FDB_filename=%s<br>\n", indexPath.c_str());
  fflush(page);

  // One pass through the index file in pieces (see index_reader.h): the
  // records a mapping of the whole file would show, with 1 MB of memory.
  SeriesIndexReader index;
  index.open(indexPath.c_str());
  if (traceOn(TRACE_DEBUG)) pagef(page, "Mapped %d indexes<br>\n", static_cast<int>(index.count()));

  nv_TransferSection(tpl, "DB_LISTVIEW_HEADER", page);
  const uint64_t perPage = rowsPerPage();
  uint64_t found = 0;
  if (datesValid) {
    CaseFreeNeedle name(c.patientName), study(c.studyDescription), series(c.seriesDescription);
    const CaseFreeNeedle* nameTest = c.patientName[0] ? &name : nullptr;
    const CaseFreeNeedle* studyTest = c.studyDescription[0] ? &study : nullptr;
    const CaseFreeNeedle* seriesTest = c.seriesDescription[0] ? &series : nullptr;
    index.forEach([&](uint64_t n, const index_record_t& r) {
      if (!meetsAll(r, c, nameTest, studyTest, seriesTest)) return;
      if (found >= start && found - start < perPage) printIndexRow(page, static_cast<int64_t>(n), &r);
      ++found;
    });
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  const uint64_t indexed = index.count();
  index.close();
  if (datesValid) {
    writeResultCount(page, typed, found, start, perPage);
    if (found == 0) explainNoSeries(page, typed, indexed);
  }

  writeSendOptions(tpl, page);
  transferResultButtons(tpl, page, "QRY_BUTTONS");
  return true;
}
