// header_view.cpp: the attributes of one DICOM file as a table (tag, name
// from the dictionary, VR, value), linked from every picture of the series
// view and the image view.
#include <cstdio>
#include <string>

#include "audit/audit.h"
#include "host/paths.h"
#include "html/page.h"
#include "pages/views.h"
#include "toolkit/dicom_attributes.h"

namespace {

// Sequence nesting is shown by indentation classes d0..d4 (deeper levels
// share the last one).
int depthClass(int depth) { return depth < 4 ? depth : 4; }

void writeRow(FILE* page, const dicom_attribute_t& row) {
  char tag[16];
  snprintf(tag, sizeof tag, "(%04X,%04X)", row.group, row.element);
  pagef(page, "<tr><td class=\"mono d%d\">%s</td><td>%s</td><td class=\"mono\">%s</td><td>%s", depthClass(row.depth),
        tag, row.name.c_str(), row.vr.c_str(), row.value.c_str());
  if (row.value.size() < row.valueLength)
    pagef(page, " <span class=\"note\">&hellip; (cut: %zu bytes in all)</span>", row.valueLength);
  pagef(page, "</td></tr>\n");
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
  pagef(page,
        "<div class=\"table-wrap\"><table class=\"header-table\">\n<thead><tr><th>Tag</th><th>Name</th><th>VR</th>"
        "<th>Value</th></tr></thead>\n<tbody>\n");
  for (const dicom_attribute_t& row : list.rows) writeRow(page, row);
  auditFileHeader(list);
  pagef(page, "</tbody></table></div>\n");
  if (!list.complete)
    pagef(page, "<p class=\"message\">Only the first %d attributes are shown.</p>\n", kMaxAttributeRows);
  pagef(page, "<p class=\"lead\">%zu attributes.</p>\n", list.rows.size());
  return true;
}
