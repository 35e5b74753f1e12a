// location_tables.cpp: the database locations (home page and database page)
// and the query/retrieve configurations of the QR file.
#include <cstring>
#include <string>

#include "html/page.h"
#include "pages/gateway.h"
#include "pages/rowhelpers.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/template.h"

namespace {

// Chooses between the home-page and database-page forms of the locations table: which header and
// row sections are used, and where the trace line is written.
enum class LocationTable { Home, Selection };

// Header, one row per location (section name, "Device", "Directory"; the
// last value of a repeated item counts), "TABLE_FOOTER".
bool writeLocations(FILE* page, FILE* tpl, LocationTable table) {
  const bool home = table == LocationTable::Home;
  std::string path = confPath("DatabaseLocations.conf");
  KeyValueHandling config(path.c_str());
  // Home writes "TABLE_DBLOC_HEADER" and "TABLE_DBLOC" rows; Selection writes "TABLE_DB_HEADER"
  // and "TABLE_DB".
  nv_TransferSection(tpl, home ? "TABLE_DBLOC_HEADER" : "TABLE_DB_HEADER", page);
  int shade = 0;
  for (int s = 0; config.sectionValid(); ++s, config.nextSection()) {
    // On the home page the trace comes before the items are read and gives the item count; the
    // other form traces after reading, with the values found.
    if (home && traceOn(TRACE_DEBUG))
      pagef(page, "%d - mydb.section=%s, num_items=%d\n", s, config.sectionName(), config.itemCount());
    // Declared per section, so a section without "Device" or "Directory" shows an empty value, not
    // the previous section's.
    std::string device, directory;
    for (; config.itemValid(); config.nextItem()) {
      if (strcmp(config.itemName(), "Device") == 0) device = config.itemValue();
      else if (strcmp(config.itemName(), "Directory") == 0) directory = config.itemValue();
    }
    // Toggled before each row, so rows get shade 1, 0, 1, … starting from the first.
    shade = !shade;
    if (!home && traceOn(TRACE_DEBUG))
      pagef(page, "%d - mydb.section=%s, device=%s, directory=%s<br>\n", s, config.sectionName(), device.c_str(),
            directory.c_str());
    do_doc_params(page, tpl, home ? "TABLE_DBLOC" : "TABLE_DB", config.sectionName(), device.c_str(),
                  directory.c_str(), shade);
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  return true;
}

}  // namespace

bool writeDbLocationTable(FILE* page, FILE* tpl) { return writeLocations(page, tpl, LocationTable::Home); }

bool writeDbTable(FILE* page, FILE* tpl) { return writeLocations(page, tpl, LocationTable::Selection); }

// "TABLE_QR_HEADER", one "TABLE_QR" row per configuration (section name and
// its "ConfigFile"), "TABLE_FOOTER".
bool writeQrTable(FILE* page, FILE* tpl, const char* baseName) {
  // "QR" gives "<root>\conf\QR.conf"; the base name is used exactly as given.
  std::string path = gatewayRoot() + "\\conf\\" + baseName + ".conf";
  KeyValueHandling config(path.c_str());
  nv_TransferSection(tpl, "TABLE_QR_HEADER", page);
  int shade = 0;
  for (int s = 0; config.sectionValid(); ++s, config.nextSection()) {
    if (traceOn(TRACE_DEBUG))
      pagef(page, "%d - mydb.section=%s, num_items=%d\n", s, config.sectionName(), config.itemCount());
    shade = !shade;
    std::string configFile;
    for (int i = 0; config.itemValid(); ++i, config.nextItem()) {
      if (traceOn(TRACE_DEBUG))
        pagef(page, "  %d - name=%s, value=%s\n", i, config.itemName(), config.itemValue());
      // Each match overwrites the last, so the last "ConfigFile" wins; a section without one gets
      // an empty cell.
      if (strcmp(config.itemName(), "ConfigFile") == 0) configFile = config.itemValue();
    }
    do_doc_params(page, tpl, "TABLE_QR", config.sectionName(), configFile.c_str(), shade);
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  return true;
}
