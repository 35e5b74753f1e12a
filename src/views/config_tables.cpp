// config_tables.cpp: any sectioned configuration file as one table per
// section, and the rules page of an application entity.
#include <cstring>
#include <string>

#include "host/files.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/rowhelpers.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "toolkit/template.h"

// Shows "<root>\conf\<fileName>": "TABLE_HEADER" per section, "TABLE_CELL"
// per item, "TABLE_FOOTER" per section. The shading flag runs across the
// whole file, so cells alternate even over section borders. A missing file
// has no sections and emits nothing.
bool create_iniload_code(FILE* page, FILE* tpl, const char* fileName) {
  if (traceOn(TRACE_DEBUG)) pagef(page, "%s>>what='%s'\n", "create_iniload_code", fileName);
  std::string path = confPath(fileName);
  KeyValueHandling config(path.c_str());
  int shade = 0;
  for (int s = 0; config.sectionValid(); ++s, config.nextSection()) {
    if (traceOn(TRACE_DEBUG))
      pagef(page, "%d - section=%s, num_items=%d\n", s, config.sectionName(), config.itemCount());
    do_cn_params(page, tpl, "TABLE_HEADER", config.sectionName());
    for (int i = 0; config.itemValid(); ++i, config.nextItem()) {
      if (traceOn(TRACE_DEBUG))
        pagef(page, "  %d - key=%s, value=%s\n", i, config.itemName(), config.itemValue());
      shade = !shade;
      do_doc_params(page, tpl, "TABLE_CELL", config.itemName(), config.itemValue(), shade);
    }
    nv_TransferSection(tpl, "TABLE_FOOTER", page);
  }
  return true;
}

namespace {

// The entity name comes from the request and becomes part of a file name in
// the configuration directory: it must not lead anywhere else. Without a
// separator or a drive colon it cannot; dots are harmless inside one name
// ("A..B" is a legal AE title, and "..B_Rules.conf" is a plain file name).
bool isPlainFileNamePart(const char* name) {
  return strchr(name, '\\') == nullptr && strchr(name, '/') == nullptr && strchr(name, ':') == nullptr;
}

// The rules file name "<name>_Rules.conf" must fit 255 characters.
constexpr size_t MAX_RULES_NAME = 244;

}  // namespace

// The "aet" page: "<what>_Rules.conf" of the configuration directory. An
// empty name shows "_Rules.conf"; a file that does not exist is named in a
// message line. A name that could leave the configuration
// directory (a separator, a drive colon) or that is too long is refused
// with a message line instead.
bool writeRulesTable(FILE* page, FILE* tpl, const char* aetName) {
  if (!isPlainFileNamePart(aetName)) {
    pagef(page, "<p class=\"message\">Refused: '%s' is not an application entity name.</p>\n", aetName);
    return false;
  }
  if (strlen(aetName) > MAX_RULES_NAME) {
    pagef(page, "<p class=\"message\">Refused: the application entity name is longer than %d characters.</p>\n",
          static_cast<int>(MAX_RULES_NAME));
    return false;
  }
  std::string fileName = std::string(aetName) + "_Rules.conf";
  // A mistyped name would otherwise show an empty page, as if the entity
  // had no rules.
  if (!gwExists(confPath(fileName.c_str()).c_str())) {
    pagef(page,
          "<p class=\"message\">No %s exists in the configuration directory: the application entity '%s' has no "
          "rules file (check the spelling of its name).</p>\n",
          fileName.c_str(), aetName);
    return false;
  }
  return create_iniload_code(page, tpl, fileName.c_str());
}
