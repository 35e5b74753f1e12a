// aet_table.cpp: the application-entity list "aetlist.conf", one row per line.
#include <string>

#include "host/files.h"
#include "html/page.h"
#include "pages/gateway.h"
#include "pages/rowhelpers.h"
#include "pages/views.h"
#include "toolkit/template.h"
#include "views/line_pieces.h"

// "TABLE_AET_HEADER", one shaded/unshaded "TABLE_AET" row per entry piece
// (handed over as read, line end included), "TABLE_FOOTER". Comment pieces
// are skipped. False, with a message, when the file cannot be opened.
bool writeAetTable(FILE* page, FILE* tpl) {
  std::string path = confPath("aetlist.conf");
  FILE* file = gwFopen(path.c_str(), "r");
  if (!file) {
    pagef(page, "Can't open '%s'\n", path.c_str());
    return false;
  }
  nv_TransferSection(tpl, "TABLE_AET_HEADER", page);
  char piece[LINE_PIECE_SIZE];
  int shade = 0;
  while (readLinePiece(file, piece)) {
    if (isCommentPiece(piece)) continue;
    shade = !shade;
    do_doc_params(page, tpl, "TABLE_AET", piece, shade);
  }
  nv_TransferSection(tpl, "TABLE_FOOTER", page);
  fclose(file);
  return true;
}
