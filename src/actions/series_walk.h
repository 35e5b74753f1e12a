// series_walk.h: how the six series operations find their series, and the
// pieces they share (location lookup, bounded record texts, command lines).
//
// An operation on an index record goes through the record's database
// location and processes every series whose patient name, study key and
// series key equal the record's; an operation on a directory opens it as a
// medium ("DD") and processes the first series whose key equals the given
// one. Texts are compared whole, byte for byte, except that the index holds
// a long patient name cut to its field: a database name is compared cut the
// same way. A walk that finds no series says so in the page.
#pragma once
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/index_record.h"
#include "toolkit/dicomdb.h"

// Paths and command lines the operations build are at most this long; a
// longer one is refused with a line in the page, never cut (a cut path
// names another file).
constexpr size_t MAX_BUILT_TEXT = 511;

// Keys of the directory selection ("cb_" names) are at most this long.
constexpr size_t MAX_SELECTION_KEY = 64;

// A text field of an index record, read up to its terminator or the end of
// the field, whichever comes first: a record from a damaged file is never
// read past its field.
template <size_t N>
inline std::string recordText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The "Device" and "Directory" of a database location.
struct database_location_t {
  std::string device;
  std::string directory;
  bool found = false;  // some section carried the number
};

// Walks "DatabaseLocations.conf": every section whose name reads as number
// contributes the items it defines, later sections overriding earlier ones.
database_location_t findLocationByNumber(int number);

// The location whose form name ("db_" + section name, as the database page
// and the tree name it) is formName: its section's own items. Not found, or
// a name or directory beyond the limits of a location, gives found false and
// a reason in problem.
database_location_t findLocationByFormName(const std::string& formName, std::string* problem);

// Where the series of a directory selection ("cb_<key>") are looked up: a
// medium, scanned for the request, or a database location's directory,
// through its index (the database tree's selection), whatever its size.
struct series_place_t {
  std::string directory;
  bool locationIndex = false;
};

// The per-image step of an operation: true when the image was handled (sent,
// copied or already there, shown), false after writing why it was not. It
// may change the entry (the directory export replaces instance_key with the
// file's own UID).
using ImageStep = std::function<bool(db_image_tag& image)>;
// A step over the whole series at once (a send of all its images in one
// call): returns the number of images not handled, each named in the page.
using SeriesStep = std::function<int(const std::vector<db_image_tag>& images)>;

// What one series action did, gathered for the summary line that ends its
// page: the lines above it are diagnostics, this is the outcome.
struct ActionTally {
  int seriesDone = 0;        // series whose every image was handled
  long long images = 0;      // images looked at
  long long failedImages = 0;
  long long keptImages = 0;  // handled by finding them done already (an export's files already there)
  std::vector<std::string> failures;  // one plain sentence per series or row that failed
  void fail(std::string what) { failures.push_back(std::move(what)); }
};

struct SeriesOperation {
  bool comparisonTraces;       // "Comparing %s with %s<br>\n" under trace flag 1
  const char* completionLine;  // written after a series whose every image was handled, or null
  // Written instead, with the counts (failed, images), when some image was
  // not handled: a completion line then would report a failure as success.
  const char* failureFormat;
  ImageStep step;
  SeriesStep seriesStep = nullptr;  // when set, runs in place of step
  ActionTally* tally = nullptr;     // counts of the whole action, when kept
  const char* progressUnit = "image";  // the word of the progress markers
  // The image's own file names it (a medium's directory may name it
  // otherwise): read when a job is planned (directory export).
  bool uidFromFile = false;
};

// While set, the walks hand every series they find to it instead of running
// the operation's steps or touching the tally: a request plans a transfer
// job this way, and the job's worker runs the steps (see jobs/).
class SeriesCollector {
 public:
  virtual ~SeriesCollector() = default;
  virtual void collect(const std::string& label, const std::vector<db_image_tag>& images) = 0;
};
extern SeriesCollector* seriesCollector;

// Opens the location's database and runs op on every series that matches
// the record (every match, also repeated appearances). Returns the number
// of series processed; none gives a line naming what was looked for.
int walkIndexedSeries(FILE* page, const index_record_t& record, const database_location_t& location,
                      const SeriesOperation& op);

// Opens the place's directory (as a medium, or a location through its index)
// and runs op on the first series whose key equals key; later entries are
// not looked at. Returns the number of series processed (0 or 1); none gives
// a line.
int searchDirectorySeries(FILE* page, const series_place_t& place, const std::string& key,
                          const SeriesOperation& op);

// True when the database's patient name is the one an index record holds:
// equal, or equal once cut to the record's field the way the index writer
// cuts it (at a character boundary).
bool sameIndexedPatientName(const char* recordName, const char* databaseName);

// "Patient Name %s, Study %s, Series %d<br>\n" for the record.
void writeRecordLine(FILE* page, const index_record_t& record);


// True when text can name a file in a cache or export directory: not empty,
// no path separator, no drive colon, no quote or control character. A UID
// from a damaged or hostile file must not lead out of the directory.
bool isSafeFileBaseName(std::string_view text);

// Appends " " and argument to commandLine, quoted when it holds blanks, and
// checks that the command-line splitter gives the argument back whole. False
// (commandLine unchanged) when it cannot be passed as one argument.
bool appendCommandArgument(std::string& commandLine, std::string_view argument);
