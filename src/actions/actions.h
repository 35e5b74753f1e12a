// actions.h: the series operations that the selection dispatch runs once
// per ticked row, and the pieces they share with other views.
//
// Each operation writes its lines into the page, adds what it did to the
// action's tally, and returns a truth value the dispatch does not act on. Index records are only read.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "actions/series_walk.h"
#include "archive/index_record.h"
#include "toolkit/dicomdb.h"

// View (image cache and dcm2pnm).
bool viewIndexedSeries(FILE* page, const index_record_t& record, ActionTally& tally);
bool viewDirectorySeries(FILE* page, const series_place_t& place, const std::string& key, ActionTally& tally);
bool showImagePreview(FILE* page, const db_image_tag& image);
// The picture line of image from the cache directory (a gateway path below
// the document root, served as "ImageCache/" beside the program), made by
// dcm2pnm when missing; false, with a line naming the image, when there is
// no picture.
bool showCachedPicture(FILE* page, const char* cacheDirectory, const db_image_tag& image);

// Export into the directory of the form field "export_path".
bool exportIndexedSeries(FILE* page, const index_record_t& record, ActionTally& tally);
bool exportDirectorySeries(FILE* page, const series_place_t& place, const std::string& key,
                           ActionTally& tally);
// Copies source to destination (gateway paths); false, with a line in the
// page, when the copy is not complete. A failed copy leaves no destination.
bool copyFile(FILE* page, const char* source, const char* destination);
// The same into directory\name, where the caller's listing of directory
// showed no entry equal to name regardless of case (saves a directory scan
// per file); destination is directory\name as the page shows it.
bool copyFileIntoListedDirectory(FILE* page, const char* source, const std::string& directory,
                                 const std::string& name, const std::string& destination);

// Send to the receiver at the position of the form field "AET_selection".
bool sendIndexedSeries(FILE* page, const index_record_t& record, ActionTally& tally);
bool sendDirectorySeries(FILE* page, const series_place_t& place, const std::string& key, ActionTally& tally);

// The "SendCommand" of the receivers file's section at position.
struct send_command_t {
  bool sectionFound = false;
  bool commandFound = false;
  std::string command;
  bool takesFiles = false;  // "SendCommandTakesFiles=yes": many files per call
  std::string name;         // the section's name
};
// page may be null (no trace line).
send_command_t findSendCommand(FILE* page, int position);
// The receiver "AET_selection" names, read without writing anything.
send_command_t selectedReceiver();

// The line that ends a series action's page: what was done, how many, what
// failed ("Send completed: ...", "Export finished with failures: ...").
void writeActionSummary(FILE* page, const char* what, const ActionTally& tally);

// Selection decoding: the record numbers of the ticked "cb" fields and the
// keys of the ticked "cb_" fields, in the order of the field names. False
// when the field names are not available (the list is then empty).
bool collectSelectedIndexes(FILE* page, std::vector<long long>& indexes);
bool collectSelectedKeys(FILE* page, std::vector<std::string>& keys);
