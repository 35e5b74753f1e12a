// file_lines.cpp: a text file as HTML lines, and the query/retrieve
// configuration page that shows one.
#include <cstring>
#include <string>

#include "host/files.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/trace.h"
#include "pages/views.h"
#include "toolkit/config.h"
#include "views/line_pieces.h"

namespace {

bool isTrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Paths as the QR file writes them and as a request names them: Windows file
// names ignore case and both separators count as one.
bool sameGatewayPath(const char* a, const char* b) {
  auto fold = [](char c) -> char {
    if (c == '/') return '\\';
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (; *a && *b; ++a, ++b) {
    if (fold(*a) != fold(*b)) return false;
  }
  return *a == *b;
}

// True when some section of the QR file names path as its "ConfigFile"
// (the last "ConfigFile" of a section counts, as on the home page).
bool isListedQrConfigFile(const char* path) {
  std::string qrPath = gatewayRoot() + "\\conf\\QR.conf";
  KeyValueHandling qr(qrPath.c_str());
  for (; qr.sectionValid(); qr.nextSection()) {
    std::string configFile;
    for (; qr.itemValid(); qr.nextItem()) {
      if (strcmp(qr.itemName(), "ConfigFile") == 0) configFile = qr.itemValue();
    }
    if (!configFile.empty() && sameGatewayPath(configFile.c_str(), path)) return true;
  }
  return false;
}

}  // namespace

// Prints every non-comment piece of the file at path (a gateway path, taken
// as given) as "<text><br>" with trailing white space removed. The text is
// escaped by the page writer. False, with a message, when it cannot be opened.
bool writeFileLines(FILE* page, FILE*, const char* path) {
  FILE* file = gwFopen(path, "r");
  if (!file) {
    pagef(page, "Can't open '%s'\n", path);
    return false;
  }
  char piece[LINE_PIECE_SIZE];
  while (readLinePiece(file, piece)) {
    if (isCommentPiece(piece)) continue;
    size_t length = strlen(piece);
    while (length > 0 && isTrailingSpace(piece[length - 1])) --length;
    piece[length] = 0;
    pagef(page, "%s<br>\n", piece);
  }
  fclose(file);
  return true;
}

// The "qrconf" page. The path comes from the request, so only a file that the
// QR file lists as the "ConfigFile" of one of its configurations is shown;
// any other path gets a message and is not opened.
bool writeQrConfigFile(FILE* page, FILE* tpl, const char* path) {
  if (!isListedQrConfigFile(path)) {
    pagef(page, "<p class=\"message\">Refused: '%s' is not a configuration file listed in QR.conf.</p>\n", path);
    return false;
  }
  return writeFileLines(page, tpl, path);
}
