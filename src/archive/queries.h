// queries.h: the pieces the archive queries share, and the attribute
// criteria of the attribute query.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "archive/index_record.h"

// One "<option value=...>Device" line per database location, in file order;
// the location the request names ("fs") is marked selected.
bool writeLocationOptions(FILE* page);


// "QRY", one "QRY_SEND_OPTIONS" row per receiver ("$key$" = its position
// from 0, "$value$" = its section name), "QRY_SEND_END".
bool writeSendOptions(FILE* tpl, FILE* page);

// "YYYY-MM-DD" -> "YYYYMMDD" (characters 1-4, 6-7, 9-10); "" -> "". key holds
// at least 9 bytes. A non-empty date of fewer than 10 characters gives false
// and the empty key: it is not a date of that form.
bool compactDate(const char* formDate, char* key);

// text without the blanks and tabs at its start and end: a name pasted with
// a blank around it still finds its series.
std::string trimBlanks(std::string_view text);
void trimBlanksInPlace(char* text);

// Capitals in place (toolkit/casefold.h): ASCII, Latin, Greek and Cyrillic
// letters; every other byte unchanged.
void upcaseInPlace(char* text);

// One result row: check box "cb<n>", the record's texts, series number and
// location number.
void printIndexRow(FILE* page, int64_t recordNumber, const index_record_t* record);

// Attribute criteria of the attribute query: form fields "att_GGGGEEEE".
struct attribute_criterion_t {
  char field_name[32];
  uint16_t group;
  uint16_t element;
  char value[64];
  int active;
};
constexpr int MAX_ATTRIBUTE_CRITERIA = 100;

// Fills table (room for MAX_ATTRIBUTE_CRITERIA) from the submitted field
// names that begin with "att_", in order of first appearance. Names longer
// than 31 characters and names beyond the table's room are refused with a
// line in the page. False when the name list cannot be had (count is 0).
bool collectAttributeCriteria(FILE* page, attribute_criterion_t* table, int* count);

// The "Directory" of the database location whose section name equals
// locationName exactly, copied into directory (256 bytes). False, with the
// buffer unchanged, when no such section has a "Directory" item or the value
// does not fit.
bool GetDirectory(const char* locationName, char* directory);

// The criterion test: with '*' or '?' in pattern a DICOM wildcard match of
// the whole value, else a substring match; both ignore case (toolkit/casefold.h).
bool attributeMatches(const char* pattern, const char* value);
