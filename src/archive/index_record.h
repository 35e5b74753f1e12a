// index_record.h: the series index file "<index root>\dblocations.dat" and
// its record.
//
// The file is a flat array of 768-byte records, record n at byte n * 768,
// with no header and no trailer; the record count is the file size divided
// by 768 and a trailing partial record is ignored. The record number is the
// identity of a series in result lists and selections. Integers are signed
// 32-bit little-endian; texts are zero-terminated UTF-8 byte strings as the
// database delivered them, and every text field ends with its terminator
// (writers cut over-long texts with copyTextBounded).
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct db_patient_tag;
struct db_study_tag;
struct db_series_tag;

struct index_record_t {
  char patient_name[68];
  char patient_extra1[68];      // Patient ID, carried, not interpreted
  char patient_extra2[4];       // Patient's Sex, carried, not interpreted
  char patient_extra3[12];      // Patient's Birth Date, carried, not interpreted
  char study_key[68];           // Study Instance UID
  char study_description[68];
  char study_date[12];          // YYYYMMDD
  char study_id[224];           // the study ID at the start; the rest unused
  char series_key[68];          // Series Instance UID
  char series_description[80];
  int32_t series_number;
  char unused[20];
  char series_extra[68];        // Modality, carried, not interpreted
  int32_t location_number;      // integer value of the location's section name
};

constexpr size_t INDEX_RECORD_SIZE = 768;

// The file format is the in-memory layout; a big-endian host would need
// byte swapping of the two integers.
static_assert(std::endian::native == std::endian::little, "index file integers are little-endian");
static_assert(sizeof(index_record_t) == INDEX_RECORD_SIZE);
static_assert(offsetof(index_record_t, patient_name) == 0);
static_assert(offsetof(index_record_t, patient_extra1) == 68);
static_assert(offsetof(index_record_t, patient_extra2) == 136);
static_assert(offsetof(index_record_t, patient_extra3) == 140);
static_assert(offsetof(index_record_t, study_key) == 152);
static_assert(offsetof(index_record_t, study_description) == 220);
static_assert(offsetof(index_record_t, study_date) == 288);
static_assert(offsetof(index_record_t, study_id) == 300);
static_assert(offsetof(index_record_t, series_key) == 524);
static_assert(offsetof(index_record_t, series_description) == 592);
static_assert(offsetof(index_record_t, series_number) == 672);
static_assert(offsetof(index_record_t, unused) == 676);
static_assert(offsetof(index_record_t, series_extra) == 696);
static_assert(offsetof(index_record_t, location_number) == 764);

// Copies src into dst (size bytes, size >= 1) so that dst always ends with a
// terminator. A text longer than size-1 bytes is cut at the last UTF-8
// character boundary that fits, so no character is split. Bytes after the
// terminator are zeroed (the file then holds no stale bytes). Returns true
// when the whole text fitted.
bool copyTextBounded(char* dst, size_t size, const char* src);

template <size_t N>
inline bool copyTextBounded(char (&dst)[N], const char* src) {
  return copyTextBounded(dst, N, src);
}

// Fills the text fields and series_number of record from the three database
// entries; zeroes the rest. Leaves location_number 0: the caller sets it.
bool fillIndexRecord(index_record_t* record, const db_patient_tag* patient, const db_study_tag* study,
                     const db_series_tag* series);

// Number of whole records in a file of size bytes.
inline uint64_t indexRecordCount(uint64_t size) { return size / INDEX_RECORD_SIZE; }

// Record n of a mapped index file of size bytes, or null when n is not a
// whole record within it.
inline const index_record_t* indexRecordAt(const void* view, uint64_t size, int64_t n) {
  if (!view || n < 0 || static_cast<uint64_t>(n) >= indexRecordCount(size)) return nullptr;
  return reinterpret_cast<const index_record_t*>(static_cast<const char*>(view) +
                                                 static_cast<uint64_t>(n) * INDEX_RECORD_SIZE);
}
