// dicomdb.h: the DICOM database of a directory, its entries, single images,
// the data dictionary and the database load timer.
//
// The database of a directory is the DICOM files below it, indexed in an
// SQLite file inside the directory (".qxportal-index.sqlite"; in memory when
// the directory is not writable, and always for "DD" media). Texts are UTF-8.
// Reading an existing index needs no DCMTK; parsing files loads the DICOM
// module on first use.
//
// The index of a directory is built when missing and re-created on the
// option "-r" (re-parsing only files whose size or modification time
// changed). A plain open of an existing index brings it up to date at a
// cost that follows what changed: while the location's new-image watcher
// (qxwatch) runs, it lists only the directories the watcher recorded as
// changed (files added, removed, renamed into place or rewritten in place);
// without it, it stats the recorded directories for as long as a bound in
// time allows (QX_FRESHNESS_CHECK_MS) and the next open goes on where it
// stopped. A location whose look cannot finish within the bound is from
// then on looked at in the background ("qxwatch --look", started by a page
// at most every QX_BACKGROUND_LOOK_MS), and its opens list only what that
// look recorded. freshness() says which, for the page.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct db_patient_tag {
  char patient_name[80];
  char patient_id[68];          // (0010,0020)
  char patient_sex[20];         // (0010,0040)
  char patient_birth_date[12];  // (0010,0030)
  int64_t id;                   // database row, for FindStudies
};

struct db_study_tag {
  char study_key[68];  // Study Instance UID
  char study_description[68];
  char study_date[28];  // YYYYMMDD
  char study_id[20];
  int64_t id;
};

struct db_series_tag {
  char series_key[68];  // Series Instance UID
  char series_description[96];
  int32_t series_number;
  char modality[136];
  int64_t id;
};

struct db_image_tag {
  char instance_key[292];  // SOP Instance UID
  char file_path[268];     // directory as configured + relative path
  int32_t instance_number;
  int64_t id;
};

// Lists: callers zero them once and reuse them; each Find replaces the
// entries; the free functions release them.
struct db_patient_list_tag { int32_t count; int32_t capacity; db_patient_tag* entries; };
struct db_study_list_tag { int32_t count; int32_t capacity; db_study_tag* entries; };
struct db_series_list_tag { int32_t count; int32_t capacity; db_series_tag* entries; };
struct db_image_list_tag { int32_t count; int32_t capacity; db_image_tag* entries; };

void freePatientList(db_patient_list_tag* list);
void freeStudyList(db_study_list_tag* list);
void freeSeriesList(db_series_list_tag* list);
void freeImageList(db_image_list_tag* list);

// The attributes the index keeps for every image, read once when the file
// is parsed, so that a search by them opens no file: Patient's Name, ID and
// Sex, Modality, Study and Series Description, Body Part Examined,
// Institution Name. Values as DicomImage::getAt gives them into a buffer of
// 128 bytes.
constexpr int kIndexedAttributeCount = 8;
// The position of an attribute among the kept ones, or -1.
int indexedAttributeSlot(uint16_t group, uint16_t element);

// One series with the levels above it and the kept attributes of its first
// image (in FindImages order).
struct db_series_attributes {
  const db_patient_tag& patient;
  const db_study_tag& study;
  const db_series_tag& series;
  const char* const* values;  // kIndexedAttributeCount texts
};

// Which state of a location's index file a reader saw: the file (device
// and inode) and SQLite's change counter in its header, which every write
// to the file moves. Taken only while the index had its directories
// recorded and no recorded change waited to be taken in; else not valid.
struct index_stamp_t {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t changeCounter = 0;
  bool valid = false;
};

class DicomDB {
 public:
  // Opens (building when missing) the index of a directory (gateway path).
  explicit DicomDB(const char* directory);
  // option "-r": re-create the index first (unchanged files not re-parsed);
  // "DD": a medium: DICOMDIR when present (references that leave the medium
  // are skipped and named in problem(); a series without description takes
  // it from its first file), else scanned into memory over the medium's own
  // file system, without following links, up to QX_MEDIUM_SCAN_FILES files
  // and QX_MEDIUM_SCAN_SECONDS seconds (100000, 20); nothing written;
  // "-idx": does nothing.
  DicomDB(const char* directory, const char* option);
  ~DicomDB();
  DicomDB(const DicomDB&) = delete;
  DicomDB& operator=(const DicomDB&) = delete;

  int FindPatients(db_patient_list_tag* list);
  int FindStudies(const db_patient_tag* patient, db_study_list_tag* list);
  int FindSeries(const db_study_tag* study, db_series_list_tag* list);
  int FindImages(const db_series_tag* series, db_image_list_tag* list);
  int GetEntries();  // number of images
  // The number of images of series, from the index alone (no list is made
  // and no file opened): the tree shows it beside every series.
  int64_t CountImages(const db_series_tag* series);

  // Every series whose key equals seriesKey, with its study and patient, in
  // the order of the lists (patients, studies, series); visit returns false
  // to stop. Reads only those series. Returns the number visited.
  int ForEachSeriesWithKey(const char* seriesKey,
                           const std::function<bool(const db_patient_tag&, const db_study_tag&,
                                                    const db_series_tag&)>& visit);
  // Every series, as ForEachSeriesWithKey, from one query: memory stays
  // that of one series whatever the size of the database.
  int ForEachSeries(const std::function<bool(const db_patient_tag&, const db_study_tag&, const db_series_tag&)>& visit);
  // The same, with the stamp of the index state the rows come from (both
  // read in one transaction, so that no writer comes between them).
  int ForEachSeries(const std::function<bool(const db_patient_tag&, const db_study_tag&, const db_series_tag&)>& visit,
                    index_stamp_t* stamp);
  // Every series with images, in the order of the lists, with the kept
  // attributes of its first image; one query, no file opened.
  int ForEachSeriesAttributes(const std::function<bool(const db_series_attributes&)>& visit);
  // The same for the series whose kept attributes accept takes (values as
  // in db_series_attributes), in the same order. The series alone are read
  // first, in the order they are stored; when few are taken, only those are
  // read with their levels and sorted, else every series in list order.
  int ForEachSeriesAttributes(const std::function<bool(const char* const* values)>& accept,
                              const std::function<bool(const db_series_attributes&)>& visit);
  // Patients in list order, count at most from offset (a page of the
  // tree); the number of patients in total goes to total.
  int FindPatientsPage(int offset, int count, db_patient_list_tag* list, int64_t* total);

  // How many files were parsed while opening (0 for an unchanged index).
  int parsedFileCount() const;
  // A message when the database could not be used as asked, else "".
  const char* problem() const;
  // Images left out of the lists because their gateway path (directory as
  // configured + relative path) does not fit db_image_tag::file_path.
  int skippedPathCount() const;
  // True when the index lives in memory only (a "DD" medium, or a directory
  // where the index file cannot be written).
  bool indexInMemory() const;
  // How fresh the lists are: "looked for new images 4 s ago" while the
  // location's watcher runs; else that none runs and how far the look
  // bounded in time reached. "" for media and unusable databases.
  const char* freshness() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether the database of a directory (gateway path) changed after since
// (nanoseconds since the epoch): files the index took in later, directories
// its watcher recorded as changed and no page took in yet, or (no watcher
// running) directories whose time moved after since, as far as a check
// bounded in time reaches. freshness, when given, gets how fresh the look
// is ("looked for new images 4 s ago"). Parses nothing and never loads the
// DICOM module. seen, when given and valid, is the stamp of the index state
// the caller's snapshot was read from: while the watcher or a background
// look writes every change it finds into the index, an index still in that
// state has nothing new, and the answer comes from file times and locks
// alone, without opening the index.
bool databaseChangedSince(const char* directory, int64_t since, std::string* freshness = nullptr,
                          const index_stamp_t* seen = nullptr);

// The host path of the index file of a directory's database (gateway path):
// its time is when the index was last written. The file may not exist.
std::string databaseIndexHostPath(const char* directory);

// One DICOM file, read with DCMTK through the DICOM module.
class DicomImage {
 public:
  DicomImage() = default;
  ~DicomImage();
  DicomImage(const DicomImage&) = delete;
  DicomImage& operator=(const DicomImage&) = delete;

  bool open(const char* gatewayPath);
  // Copies the attribute's value as UTF-8 text (multiple values joined with
  // '\') into buffer, at most size-1 bytes, cut at a character boundary. An
  // absent attribute leaves the buffer as it was.
  bool getAt(uint16_t group, uint16_t element, char* buffer, int size);
  void close();

 private:
  void* handle_ = nullptr;
};

struct dcm_attribute_tag {
  uint16_t group;
  uint16_t element;
  char name[64];  // dictionary name, or "Unknown Tag & Data" style text
  char vr[4];
};

namespace DicomDictionary {
bool Get(uint16_t group, uint16_t element, dcm_attribute_tag* attribute);
}

// The process-wide database load timer: an ACE_High_Res_Timer inside the
// DICOM module, created when the module is loaded.
class DatabaseLoadTimer {
 public:
  void start();
  void stop();
  // Nanoseconds between the last start and stop.
  void elapsed_time(uint64_t& nanoseconds) const;
};
extern DatabaseLoadTimer databaseLoadTimer;
