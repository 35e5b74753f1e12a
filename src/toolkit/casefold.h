// casefold.h: upper-casing of UTF-8 texts for searches that ignore case.
//
// Letters of ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic (the
// repertoires of the character sets DICOM names use here) are mapped to
// their capitals; every other byte stays. The mapping keeps the length in
// bytes of every character, so a folded text can be searched byte by byte
// and a match position is a position in the original.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Folds text in place (length unchanged).
void foldCaseInPlace(char* text, size_t length);
inline void foldCaseInPlace(std::string& text) { foldCaseInPlace(text.data(), text.size()); }
std::string foldCase(std::string_view text);

// True when text holds a byte outside ASCII.
bool hasNonAscii(std::string_view text);
