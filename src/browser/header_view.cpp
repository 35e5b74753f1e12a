// header_view.cpp: the attributes of one DICOM file as a table (tag, VR,
// name from the dictionary, value), linked from every picture of the series
// view and the image view, and linking back to both.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "actions/series_walk.h"
#include "browser/location_entry.h"
#include "audit/audit.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicom_attributes.h"
#include "toolkit/dicomdb.h"

namespace {

// Sequence nesting is shown by indentation classes d0..d4 (deeper levels
// share the last one).
int depthClass(int depth) { return depth < 4 ? depth : 4; }

// Tag, VR and name never wrap (the table's styles keep them on one line);
// the value wraps inside its own column.
void writeRow(FILE* page, const dicom_attribute_t& row) {
  char tag[16];
  snprintf(tag, sizeof tag, "(%04X,%04X)", row.group, row.element);
  pagef(page,
        "<tr class=\"d%d\"><td class=\"tag mono\">%s</td><td class=\"vr mono\">%s</td><td class=\"name\">%s</td>"
        "<td class=\"value\">%s",
        depthClass(row.depth), tag, row.vr.c_str(), row.name.c_str(), row.value.c_str());
  if (row.valueLength > 0)
    pagef(page, " <span class=\"note\">&hellip; (cut: %zu bytes in all)</span>", row.valueLength);
  pagef(page, "</td></tr>\n");
}

// True when path lies below directory (gateway paths; names ignore case,
// '\' and '/' both separate).
bool liesBelow(const std::string& path, const std::string& directory) {
  std::string dir = directory;
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  if (dir.empty() || path.size() <= dir.size() + 1) return false;
  if (strncasecmp(path.c_str(), dir.c_str(), dir.size()) != 0) return false;
  return path[dir.size()] == '\\' || path[dir.size()] == '/';
}

// The way back from a header: the image view and the series view of the
// file's series in the database location that holds the file. Both find the
// series by its key in that location's own index (the series view as the
// location's tree asks for it), so that neither this page nor the link
// reads the series index: the page costs the same whatever the size of the
// archive.
void writeWayBack(FILE* page, const std::string& gatewayPath) {
  DicomImage image;
  char series[80] = "";
  if (!image.open(gatewayPath.c_str()) || !image.getAt(0x0020, 0x000E, series, sizeof series) || !*series) return;
  image.close();
  std::string seriesKey = series;
  while (!seriesKey.empty() && seriesKey.back() == ' ') seriesKey.pop_back();

  const LocationEntry* holder = nullptr;
  KeyValueHandling locations(confPath("DatabaseLocations.conf").c_str());
  std::vector<LocationEntry> entries;
  for (const auto& section : locations.sections()) entries.push_back(locationOf(section));
  for (const LocationEntry& entry : entries)
    if (!*locationProblem(entry) && liesBelow(gatewayPath, entry.directory)) holder = &entry;
  if (holder == nullptr) return;
  const std::string formName = holder->formName();
  std::string imageView = programLink({{"kv1", "dbim"}, {"kv2", seriesKey}, {"kv3", formName}});
  pagef(page, "<p class=\"lead\"><a href=\"%s\">Image view of the series</a>", imageView.c_str());
  // A key longer than a UID is no series a selection can name.
  if (seriesKey.size() <= MAX_SELECTION_KEY) {
    std::string box = "cb_" + seriesKey;
    std::string seriesView = programLink({{"qrycddata", "View"}, {"dbloc", formName}, {box.c_str(), "on"}});
    pagef(page, " &middot; <a href=\"%s\">Series view</a>", seriesView.c_str());
  }
  pagef(page, "</p>\n");
}

// The file's patient, study and series, for the audit record of the view.
void auditFileHeader(const dicom_attribute_list_t& list) {
  std::string patientId, patientName, study, series;
  for (const dicom_attribute_t& row : list.rows) {
    if (row.depth != 0) continue;
    if (row.group == 0x0010 && row.element == 0x0020) patientId = row.value;
    if (row.group == 0x0010 && row.element == 0x0010) patientName = row.value;
    if (row.group == 0x0020 && row.element == 0x000D) study = row.value;
    if (row.group == 0x0020 && row.element == 0x000E) series = row.value;
  }
  auditSeries(patientId, patientName, study, series, true);
}

}  // namespace

bool showDicomHeader(FILE* /*tpl*/, FILE* page, const char* path) {
  ConfinedPath file = confineRequestPath("kv2", path ? path : "");
  if (!file.ok) {
    pagef(page, "<p class=\"message\">%s</p>\n", file.message.c_str());
    return false;
  }
  pagef(page, "<h1>DICOM header</h1>\n<p class=\"lead mono\">%s</p>\n", file.gatewayPath.c_str());
  dicom_attribute_list_t list = listDicomAttributes(file.hostPath);
  if (!list.read) {
    pagef(page, "<p class=\"message\">%s cannot be read as a DICOM file: %s</p>\n", file.gatewayPath.c_str(),
          list.problem.c_str());
    return false;
  }
  writeWayBack(page, file.gatewayPath);
  pagef(page,
        "<div class=\"table-wrap\"><table class=\"header-table\">\n<thead><tr><th>Tag</th><th>VR</th><th>Name</th>"
        "<th>Value</th></tr></thead>\n<tbody>\n");
  for (const dicom_attribute_t& row : list.rows) writeRow(page, row);
  auditFileHeader(list);
  pagef(page, "</tbody></table></div>\n");
  if (!list.complete)
    pagef(page, "<p class=\"message\">Only the first %d attributes are shown.</p>\n", kMaxAttributeRows);
  pagef(page, "<p class=\"lead\">%zu attributes.</p>\n", list.rows.size());
  return true;
}
