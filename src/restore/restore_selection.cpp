// restore_selection.cpp: the backups under the backup root with their
// creation time, patient and restore mark, as a list file and a table.
#include "restore/restore_selection.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "host/files.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/dicom_reading.h"
#include "toolkit/dicomdb.h"
#include "toolkit/filelist.h"
#include "toolkit/template.h"

namespace {

constexpr const char* BACKUP_ROOT = "D:\\Backup.MR.Root\\Station2";
constexpr const char* MARKER_NAME = "RestoreSelection.dat";
constexpr int PATIENT_NAME_SIZE = 68;  // 67 characters and the terminator

std::string restoreListPath() { return confPath("RestoreLocations.conf"); }

// The text after the last backslash of path; a backslash in the first
// position does not count, and a path without another gives "".
std::string identifierOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(slash + 1);
}

// A value written as one line of the list file: a line break or other
// control character in it (a crafted directory name, a broken DICOM header)
// must not start a line of its own, so each becomes a blank.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

}  // namespace

std::string formatCreationTime(time_t when) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm local;
  if (!localtime_r(&when, &local)) return "";
  char text[64];
  snprintf(text, sizeof text, "%s %s %02d %02d:%02d:%02d %04d", kDays[local.tm_wday % 7], kMonths[local.tm_mon % 12],
           local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900);
  return text;
}

namespace {

// The first file of a backup that belongs to the backup: the marker is the
// console's own and says nothing of the patient; "" when there is none.
std::string firstBackupFile(const FileList& files) {
  for (int i = 0; i < files.size(); ++i) {
    std::string file = files.getFile(i);
    if (strcasecmp(identifierOf(file).c_str(), MARKER_NAME) != 0) return file;
  }
  return "";
}

// Appends one line (the format's own line end included) to the list text.
void appendLine(std::string& text, const char* name, const std::string& value) {
  text += name;
  text += value;
  text += '\n';
}

}  // namespace

bool buildRestoreList(FILE* page) {
  std::string target = restoreListPath();
  // Without the DICOM module no patient name can be read: a list written now
  // would name no patient for any backup.
  if (const char* problem = dicomReadingProblem()) {
    pagef(page, "<p class=\"failed\">The restore list %s was not written: %s.</p>\n", target.c_str(), problem);
    return false;
  }
  std::string list;
  FileList backups;
  backups.load(BACKUP_ROOT);
  if (traceOn(TRACE_DEBUG)) pagef(page, "myFileList.size()=%d<br>\n", backups.size());
  for (int i = 0; i < backups.size(); ++i) {
    std::string backup = backups.getFile(i);
    std::string identifier = identifierOf(backup);
    if (traceOn(TRACE_DEBUG)) pagef(page, "myFileList[%d].File=%s\n<br>", i, backup.c_str());
    list += "[" + oneLine(backup) + "]\n";
    time_t created = 0;
    std::string creation = gwCreationTime(backup.c_str(), &created) ? formatCreationTime(created) : "";
    appendLine(list, "Creation=", creation);
    appendLine(list, "Loid=", oneLine(identifier));

    // A backup that holds nothing but the marker counts as one without files.
    FileList files;
    files.load(backup.c_str());
    std::string first = firstBackupFile(files);
    if (!first.empty()) {
      char patientName[PATIENT_NAME_SIZE] = {0};
      DicomImage image;
      if (image.open(first.c_str())) {
        image.getAt(0x0010, 0x0010, patientName, sizeof patientName);
        image.close();
      }
      appendLine(list, "PatientName=", oneLine(patientName));
      std::string marker = backup + "\\" + MARKER_NAME;
      if (traceOn(TRACE_DEBUG)) pagef(page, "checkFile=%s\n", marker.c_str());
      appendLine(list, "RestoreSelection=", gwExists(marker.c_str()) ? "TRUE" : "FALSE");
    }
  }

  std::string problem;
  if (!gwReplaceFile(target.c_str(), list.data(), list.size(), 0644, &problem)) {
    pagef(page, "Can't write the restore list %s: %s<br>\n", target.c_str(), problem.c_str());
    return false;
  }
  return true;
}

bool writeRestoreTable(FILE* page, FILE* tpl) {
  bool listWritten = buildRestoreList(page);
  nv_TransferSection(tpl, "RESTORE_HEADER", page);
  // An unwritten list would show an earlier scan as if it were current.
  if (listWritten) {
    std::string path = restoreListPath();
    KeyValueHandling list(path.c_str());
    std::string identifier;
    for (const auto& section : list.sections()) {
      pagef(page, "<TR>\n");
      for (const auto& item : section.items) {
        if (item.name == "Creation" || item.name == "PatientName") {
          pagef(page, "<TD>%s</TD>\n", item.value.c_str());
        } else if (item.name == "Loid") {
          identifier = item.value;
        } else if (item.name == "RestoreSelection") {
          // Shown, not edited: nothing saves a changed selection, so the box
          // is disabled rather than inviting a click that is then lost.
          if (item.value == "TRUE")
            pagef(page,
                  "<TD><input type=\"checkbox\" id=\"cb_%s\" name=\"cb_%s\" checked=\"checked\" disabled "
                  "aria-label=\"Selected for restore\"></TD>\n",
                  identifier.c_str(), identifier.c_str());
          else
            pagef(page,
                  "<TD><input type=\"checkbox\" id=\"cb_%s\" name=\"cb_%s\" disabled "
                  "aria-label=\"Not selected for restore\"></TD>\n",
                  identifier.c_str(), identifier.c_str());
        }
      }
      pagef(page, "</TR>\n");
    }
  }
  nv_TransferSection(tpl, "RESTORE_FOOTER", page);
  return true;
}
