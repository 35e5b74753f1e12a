// attribute_query.cpp: searching one database location by DICOM attributes
// of the first image of every series ("qryexatt"): those the location's
// index keeps are read from it, any other from the image file.
#include <cctype>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/database_walk.h"
#include "archive/index_reader.h"
#include "archive/index_record.h"
#include "archive/locations.h"
#include "archive/queries.h"
#include "cgi/request.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "pages/repeat_guard.h"
#include "pages/views.h"
#include "toolkit/casefold.h"
#include "toolkit/config.h"
#include "toolkit/dicomdb.h"
#include "toolkit/template.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "att_" followed by exactly eight hexadecimal digits.
bool parseAttributeFieldName(const char* name, uint16_t* group, uint16_t* element) {
  if (strlen(name) != 12) return false;
  unsigned value[2] = {0, 0};
  for (int i = 0; i < 8; ++i) {
    int d = hexValue(name[4 + i]);
    if (d < 0) return false;
    value[i / 4] = value[i / 4] * 16 + static_cast<unsigned>(d);
  }
  *group = static_cast<uint16_t>(value[0]);
  *element = static_cast<uint16_t>(value[1]);
  return true;
}

unsigned char upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// DICOM wildcard match of the whole value: '*' any run (also empty), '?'
// one character (a whole UTF-8 character), ASCII case ignored.
bool wildcardMatch(const unsigned char* p, const unsigned char* v) {
  const unsigned char* starP = nullptr;
  const unsigned char* starV = nullptr;
  auto charLength = [](const unsigned char* s) {
    int n = 1;
    if (*s >= 0xC0)
      while ((s[n] & 0xC0) == 0x80) ++n;
    return n;
  };
  while (*v) {
    if (*p == '*') {
      starP = p++;
      starV = v;
    } else if (*p == '?') {
      ++p;
      v += charLength(v);
    } else if (*p && upper(*p) == upper(*v)) {
      ++p;
      ++v;
    } else if (starP) {
      p = starP + 1;
      starV += charLength(starV);
      v = starV;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

bool containsNoCase(const char* text, const char* part) {
  size_t n = strlen(part), len = strlen(text);
  for (size_t i = 0; i + n <= len; ++i) {
    size_t j = 0;
    while (j < n && upper(static_cast<unsigned char>(text[i + j])) == upper(static_cast<unsigned char>(part[j])))
      ++j;
    if (j == n) return true;
  }
  return false;
}

// Record numbers of one location's series in the series index, by patient
// name, study key and series key (as the index holds them: cut to their
// field sizes). The first record of a series counts. Kept as a hash of the
// three keys and the record number, 16 bytes a series however long the
// keys (a million series: 16 MB); a hit is confirmed against the record
// itself, read alone.
class LocationIndex {
 public:
  void load(int locationNumber) {
    if (!reader_.open(seriesIndexPath().c_str())) return;
    reader_.forEach([&](uint64_t n, const index_record_t& r) {
      if (r.location_number == locationNumber) entries_.push_back({keyHash(r), static_cast<int64_t>(n)});
    });
    // Stable: among equal hashes the earlier record stays first.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  }

  // The record numbers of a few series from one pass over the series index,
  // nothing kept of the other records: for each, what find() gives after
  // load() (the first record of the location with the same keys), or -1.
  static std::vector<int64_t> findFew(int locationNumber, const std::vector<index_record_t>& probes) {
    std::vector<int64_t> found(probes.size(), -1);
    std::unordered_multimap<std::string_view, size_t> bySeriesKey;
    for (size_t i = 0; i < probes.size(); ++i) bySeriesKey.emplace(field(probes[i].series_key), i);
    SeriesIndexReader reader;
    if (!reader.open(seriesIndexPath().c_str())) return found;
    reader.forEach([&](uint64_t n, const index_record_t& r) {
      if (r.location_number != locationNumber) return;
      auto [first, last] = bySeriesKey.equal_range(field(r.series_key));
      for (auto it = first; it != last; ++it)
        if (found[it->second] < 0 && sameKeys(r, probes[it->second])) found[it->second] = static_cast<int64_t>(n);
    });
    return found;
  }

  // -1 when the series is not in the index.
  int64_t find(const db_patient_tag& patient, const db_study_tag& study, const db_series_tag& series) const {
    index_record_t probe;
    fillIndexRecord(&probe, &patient, &study, &series);
    const uint64_t hash = keyHash(probe);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), hash,
                               [](const Entry& e, uint64_t h) { return e.hash < h; });
    for (; it != entries_.end() && it->hash == hash; ++it) {
      index_record_t record;
      if (reader_.readRecord(it->record, &record) && sameKeys(record, probe)) return it->record;
    }
    return -1;
  }

 private:
  struct Entry {
    uint64_t hash;
    int64_t record;
  };
  template <size_t N>
  static std::string_view field(const char (&text)[N]) {
    return std::string_view(text, strnlen(text, N));
  }
  // FNV-1a over the three keys, each ended by a zero byte.
  static uint64_t keyHash(const index_record_t& r) {
    uint64_t h = 14695981039346656037ULL;
    for (std::string_view part : {field(r.patient_name), field(r.study_key), field(r.series_key)}) {
      for (unsigned char c : part) h = (h ^ c) * 1099511628211ULL;
      h *= 1099511628211ULL;
    }
    return h;
  }
  static bool sameKeys(const index_record_t& a, const index_record_t& b) {
    return field(a.patient_name) == field(b.patient_name) && field(a.study_key) == field(b.study_key) &&
           field(a.series_key) == field(b.series_key);
  }
  SeriesIndexReader reader_;
  std::vector<Entry> entries_;
};

}  // namespace

bool attributeMatches(const char* pattern, const char* value) {
  // Both in capitals first: case is ignored for every letter, not only A-Z.
  std::string p = foldCase(pattern), v = foldCase(value);
  if (strpbrk(p.c_str(), "*?"))
    return wildcardMatch(reinterpret_cast<const unsigned char*>(p.c_str()),
                         reinterpret_cast<const unsigned char*>(v.c_str()));
  return containsNoCase(v.c_str(), p.c_str());
}

bool collectAttributeCriteria(FILE* page, attribute_criterion_t* table, int* count) {
  *count = 0;
  char** names = nullptr;
  if (getFormEntryNames(&names) != FORM_OK || !names) return false;
  const bool trace = traceOn(TRACE_DEBUG);
  if (trace) pagef(page, "<ul>\n");
  for (char** p = names; *p; ++p) {
    const char* name = *p;
    if (trace) pagef(page, "<li>");
    if (strncmp(name, "att_", 4) == 0) {
      uint16_t group = 0, element = 0;
      if (!parseAttributeFieldName(name, &group, &element)) {
        pagef(page, "The field %.40s is not of the form att_GGGGEEEE; ignored<br>\n", name);
      } else if (*count >= MAX_ATTRIBUTE_CRITERIA) {
        pagef(page, "More than %d attribute fields; %s ignored<br>\n", MAX_ATTRIBUTE_CRITERIA, name);
      } else {
        attribute_criterion_t& c = table[*count];
        memset(&c, 0, sizeof c);
        copyTextBounded(c.field_name, name);
        c.group = group;
        c.element = element;
        if (trace) pagef(page, "att %s (%04x,%04x)\n", c.field_name, group, element);
        ++*count;
      }
    }
    if (trace) pagef(page, "%s\n", name);
  }
  if (trace) pagef(page, "</ul>\n");
  freeStringArray(names);
  return true;
}

bool GetDirectory(const char* locationName, char* directory) {
  std::string confFile = confPath("DatabaseLocations.conf");
  KeyValueHandling reader(confFile.c_str());
  for (; reader.sectionValid(); reader.nextSection()) {
    if (strcmp(reader.sectionName(), locationName) != 0) continue;
    for (; reader.itemValid(); reader.nextItem()) {
      if (strcmp(reader.itemName(), "Directory") != 0) continue;
      // A cut directory would name another directory: refuse it.
      if (strlen(reader.itemValue()) > 255) return false;
      copyTextBounded(directory, 256, reader.itemValue());
      return true;
    }
  }
  return false;
}

bool queryAttributes(FILE* tpl, FILE* page) {
  static attribute_criterion_t criteria[MAX_ATTRIBUTE_CRITERIA];
  memset(criteria, 0, sizeof criteria);
  int count = 0, activeCount = 0;
  collectAttributeCriteria(page, criteria, &count);

  char fs[10];
  getFormString("fs", fs, sizeof fs);
  if (traceOn(TRACE_DEBUG)) pagef(page, "fs='%s'\n", fs);
  if (!fs[0] || strcmp(fs, "-1") == 0) {
    pagef(page, "Please select a valid filesystem<br>\n");
    return false;
  }

  for (int i = 0; i < count; ++i) {
    attribute_criterion_t& c = criteria[i];
    char entered[256];
    getFormString(c.field_name, entered, sizeof entered);
    if (!entered[0]) continue;
    if (!copyTextBounded(c.value, entered))
      pagef(page, "The value of %s is longer than 63 characters; searching for '%s'<br>\n", c.field_name,
            c.value);
    c.active = 1;
    dcm_attribute_tag attribute{};
    if (!DicomDictionary::Get(c.group, c.element, &attribute)) copyTextBounded(attribute.name, "Unknown Tag");
    pagef(page, "Search Attribute: %s (%04x,%04x) = '%s'<br>\n", attribute.name, c.group, c.element, c.value);
    ++activeCount;
  }

  char directory[256] = "";
  if (!GetDirectory(fs, directory)) {
    pagef(page, "The database location %s is not configured (or has no usable Directory)<br>\n", fs);
    return false;
  }
  if (traceOn(TRACE_DEBUG)) {
    pagef(page, "Query attributes:<br>\n");
    pagef(page, "fs='%s'<br>\n", fs);
    pagef(page, "filesystem='%s'<br>\n", directory);
    pagef(page, "noResults=%d<br>\n", activeCount);
    pagef(page, "<br>\n");
  }

  // The rows carry the index record numbers of their series, so that the
  // series actions below the list act on the series shown.
  // Read at the first series that matched: a query that matches nothing
  // reads none of it.
  const int locationNumber = atoiText(fs);
  LocationIndex index;
  bool indexLoaded = false;

  DicomDB db(directory);
  nv_TransferSection(tpl, "DB_LISTVIEW_HEADER", page);
  if (*db.problem()) pagef(page, "%s<br>\n", db.problem());
  if (*db.freshness()) pagef(page, "<span class=\"freshness\">%s</span><br>\n", db.freshness());
  int unindexed = 0;
  // Writes the row of a series that matched, with its record number n in
  // the series index (-1: not in it).
  auto writeRow = [&](const db_patient_tag& patient, const db_study_tag& study, const db_series_tag& series,
                      int64_t n) {
    if (n >= 0) {
      int rn = static_cast<int>(n);
      pagef(page,
            "<tr><td><input type=\"checkbox\" id=\"cb%d\" name=\"cb%d\" aria-label=\"Select %s, series %d %s\"/>"
            "</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td>%d</td>\n",
            rn, rn, patient.patient_name, series.series_number, series.series_description, patient.patient_name,
            study.study_description, study.study_date, study.study_id, series.series_description,
            series.series_number, locationNumber);
    } else {
      ++unindexed;
      pagef(page,
            "<tr><td>not indexed</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td>"
            "<td>%d</td>\n",
            patient.patient_name, study.study_description, study.study_date, study.study_id,
            series.series_description, series.series_number, locationNumber);
    }
  };
  auto writeMatch = [&](const db_patient_tag& patient, const db_study_tag& study, const db_series_tag& series) {
    if (traceOn(TRACE_DEBUG))
      pagef(page, "Series %d %s fits<br>\n", series.series_number, series.series_description);
    if (!indexLoaded) {
      index.load(locationNumber);
      indexLoaded = true;
    }
    writeRow(patient, study, series, index.find(patient, study, series));
  };
  // The attributes the location's index keeps are compared there, without
  // opening a file; any other attribute is read from each series' first
  // image as before.
  int slots[MAX_ATTRIBUTE_CRITERIA];
  bool allKept = true;
  for (int i = 0; i < count; ++i) {
    slots[i] = indexedAttributeSlot(criteria[i].group, criteria[i].element);
    if (criteria[i].active && slots[i] < 0) allKept = false;
  }
  db_image_list_tag images{};
  auto fitsAll = [&](const char* const* values) {
    for (int i = 0; i < count; ++i)
      if (criteria[i].active && !attributeMatches(criteria[i].value, values[slots[i]])) return false;
    return true;
  };
  if (allKept && activeCount > 0 && !traceOn(TRACE_DEBUG)) {
    // Only the series that match are read with their patient and study. The
    // first few are held until the end, so that their record numbers come
    // from one pass over the series index that keeps nothing of the other
    // series; past that many, the index is loaded and the rows written as
    // they come.
    struct Match {
      db_patient_tag patient;
      db_study_tag study;
      db_series_tag series;
    };
    constexpr size_t kHeldMatches = 2000;
    std::vector<Match> held;
    bool streaming = false;
    db.ForEachSeriesAttributes(fitsAll, [&](const db_series_attributes& at) {
      if (streaming) {
        writeMatch(at.patient, at.study, at.series);
        return true;
      }
      held.push_back({at.patient, at.study, at.series});
      if (held.size() > kHeldMatches) {
        streaming = true;
        for (const Match& m : held) writeMatch(m.patient, m.study, m.series);
        held.clear();
      }
      return true;
    });
    std::vector<index_record_t> probes(held.size());
    for (size_t i = 0; i < held.size(); ++i) fillIndexRecord(&probes[i], &held[i].patient, &held[i].study, &held[i].series);
    std::vector<int64_t> records = LocationIndex::findFew(locationNumber, probes);
    for (size_t i = 0; i < held.size(); ++i) writeRow(held[i].patient, held[i].study, held[i].series, records[i]);
  } else if (allKept) {
    // Every series (the trace names each one compared).
    db.ForEachSeriesAttributes([&](const db_series_attributes& at) {
      int fits = 0;
      for (int i = 0; i < count; ++i)
        if (criteria[i].active && attributeMatches(criteria[i].value, at.values[slots[i]])) ++fits;
      if (traceOn(TRACE_DEBUG)) pagef(page, "noResults=%d,current_count=%d<br>\n", activeCount, fits);
      if (fits == activeCount) writeMatch(at.patient, at.study, at.series);
      return true;
    });
  } else {
    forEachSeries(db, [&](const series_visit_t& at) {
      db.FindImages(&at.series, &images);
      if (images.count <= 0) return true;
      DicomImage image;
      image.open(images.entries[0].file_path);
      int fits = 0;
      for (int i = 0; i < count; ++i) {
        if (!criteria[i].active) continue;
        char value[128];
        memset(value, 0, sizeof value);
        image.getAt(criteria[i].group, criteria[i].element, value, sizeof value);
        value[sizeof value - 1] = 0;
        if (attributeMatches(criteria[i].value, value)) ++fits;
      }
      image.close();
      if (traceOn(TRACE_DEBUG)) pagef(page, "noResults=%d,current_count=%d<br>\n", activeCount, fits);
      if (fits == activeCount) writeMatch(at.patient, at.study, at.series);
      return true;
    });
  }
  freeImageList(&images);
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  if (unindexed > 0)
    pagef(page,
          "%d series are not in the series index and cannot be selected; regenerate the series index to act "
          "on them<br>\n",
          unindexed);
  writeSendOptions(tpl, page);
  transferResultButtons(tpl, page, "QRY_BUTTONS");
  return true;
}
