// line_pieces.h: reading the gateway's line files ("aetlist.conf", a listed
// QR configuration, the test-center use cases): pieces of at most 255
// characters, each classified by its own first character.
#pragma once
#include <cstdio>

// Buffer size for one piece: 255 characters and the terminating zero. A
// longer line arrives as several consecutive pieces; only the last one of a
// line carries the line end.
constexpr int LINE_PIECE_SIZE = 256;

// Reads the next piece into buffer (LINE_PIECE_SIZE bytes); false at the end.
inline bool readLinePiece(FILE* file, char* buffer) { return fgets(buffer, LINE_PIECE_SIZE, file) != nullptr; }

// A piece whose first character is '#', '|' or '!' is a comment.
inline bool isCommentPiece(const char* piece) { return piece[0] == '#' || piece[0] == '|' || piece[0] == '!'; }
