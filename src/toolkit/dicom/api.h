// api.h: the interface between the program and the DICOM module
// (libqxdicom.so). Plain C types only: the program includes this header but
// never DCMTK or ACE. The module exports one function, qx_dicom_module(),
// returning a table whose version and size the loader checks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#define QX_DICOM_API_VERSION 3u
#define QX_DICOM_ENTRY_NAME "qx_dicom_module"

// Fields read from a file header or a DICOMDIR record, UTF-8.
enum qx_field {
  QX_PATIENT_NAME,        // (0010,0010)
  QX_PATIENT_ID,          // (0010,0020)
  QX_PATIENT_SEX,         // (0010,0040)
  QX_PATIENT_BIRTH_DATE,  // (0010,0030)
  QX_STUDY_UID,           // (0020,000D)
  QX_STUDY_DESCRIPTION,   // (0008,1030)
  QX_STUDY_DATE,          // (0008,0020)
  QX_STUDY_ID,            // (0020,0010)
  QX_SERIES_UID,          // (0020,000E)
  QX_SERIES_DESCRIPTION,  // (0008,103E)
  QX_SERIES_NUMBER,       // (0020,0011)
  QX_MODALITY,            // (0008,0060)
  QX_SOP_UID,             // (0008,0018), in a DICOMDIR (0004,1511)
  QX_INSTANCE_NUMBER,     // (0020,0013)
  QX_FILE_ID,             // DICOMDIR only: (0004,1500), components joined with '\'
  QX_BODY_PART_EXAMINED,  // (0018,0015)
  QX_INSTITUTION_NAME,    // (0008,0080)
  QX_FIELD_COUNT
};

// Every value fits in QX_FIELD_SIZE - 1 bytes, cut at a character boundary
// (longer values do not occur in conformant files: the longest VR here is LO,
// 64 characters of up to 4 bytes each).
#define QX_FIELD_SIZE 512
struct qx_fields {
  char text[QX_FIELD_COUNT][QX_FIELD_SIZE];
};

// DICOMDIR record levels handed to the record callback, in tree order (a
// record comes after its parent).
enum qx_level { QX_LEVEL_PATIENT = 1, QX_LEVEL_STUDY = 2, QX_LEVEL_SERIES = 3, QX_LEVEL_IMAGE = 4 };

// Results of read_header.
enum qx_header_result {
  QX_HEADER_IMAGE = 1,      // a DICOM object: fields filled
  QX_HEADER_NOT_DICOM = 0,  // not DICOM, unreadable or broken: skip it
  QX_HEADER_DIRECTORY = 2,  // a DICOMDIR (media directory), not an image
  QX_HEADER_REFUSED = 3,    // beyond the pre-scan's bounds: skip it, and say why (prescan)
};

// One attribute of a file for list_attributes: depth 0 for the top level,
// +1 for a sequence's items and +2 for the items' attributes (a dataset's
// and an item's own Specific Character Set hold for it and below); vr the
// standard VR name ("" for an item); value UTF-8: a text or number value as
// far as its first QX_SHOWN_VALUE_BYTES bytes (numbers formatted until their
// text is that long, never further), "(binary, N bytes)" for pixel data,
// overlays, waveforms, UN and other binary values over 64 bytes (smaller
// ones as their bytes in hex; compressed pixel data as "(binary, N bytes in
// M fragments)"), "(sequence of N items)" or "(item N)";
// valueLength 0 when value is the whole value, else the value's length in
// the file in bytes (value shows its start).
#define QX_SHOWN_VALUE_BYTES 256u
typedef void (*qx_attribute_callback)(void* context, int depth, uint16_t group, uint16_t element, const char* vr,
                                      const char* name, const char* value, size_t valueLength);

struct qx_dicom_api {
  uint32_t version;  // QX_DICOM_API_VERSION
  uint32_t size;     // sizeof(qx_dicom_api) the module was built with

  // Reads one file's header (host path) up to the pixel data and fills every
  // field (absent attributes give ""). Safe to call from several threads at
  // once.
  int (*read_header)(const char* hostPath, qx_fields* out);

  // Reads a DICOMDIR (host path) and calls record() for each patient, study,
  // series and image record below its root, parents first. Returns 1, or 0
  // with a message in error (bounded by errorSize) when it cannot be read.
  int (*read_dicomdir)(const char* hostPath, void* context,
                       void (*record)(void* context, int level, const qx_fields* fields),
                       char* error, size_t errorSize);

  // One file for attribute access; NULL when it cannot be read.
  void* (*image_open)(const char* hostPath);
  // Copies the attribute's value (UTF-8, values joined with '\') into buffer,
  // at most size-1 bytes cut at a character boundary; 0 and the buffer
  // untouched when the attribute is absent or size < 1.
  int (*image_get)(void* image, uint16_t group, uint16_t element, char* buffer, int size);
  void (*image_close)(void* image);

  // Dictionary name and VR of a tag. Returns 1 when the dictionary knows the
  // tag; the name is DCMTK's text for unknown tags otherwise.
  int (*dictionary_get)(uint16_t group, uint16_t element, char* name, int nameSize, char* vr, int vrSize);

  // Calls attribute() for every attribute of a file (host path), meta header
  // first, at most maxRows times. Returns 1, 2 when it stopped at maxRows, or
  // 0 with a message in error when the file cannot be read as DICOM.
  int (*list_attributes)(const char* hostPath, void* context, qx_attribute_callback attribute, int maxRows,
                         char* error, size_t errorSize);

  // The process-wide database load timer (an ACE_High_Res_Timer created
  // when the module is loaded).
  void (*timer_start)(void);
  void (*timer_stop)(void);
  uint64_t (*timer_elapsed_ns)(void);

  // Why a file (host path) is refused before DCMTK reads it (nesting, number
  // of elements, header size; see toolkit/dicom/prescan.h): 1 with the
  // reason in why (a clause, e.g. "its sequences nest deeper than 32
  // levels"), 0 when it may be read. Every reader above applies it itself.
  int (*prescan)(const char* hostPath, char* why, size_t whySize);
};

typedef const qx_dicom_api* (*qx_dicom_entry)(void);

// Copies text into buffer (size bytes, size >= 1), at most size-1 bytes, cut
// so that no UTF-8 sequence is split, and terminates it. Returns the number of
// bytes copied.
inline size_t qxCopyUtf8(char* buffer, size_t size, const char* text, size_t length) {
  if (size == 0) return 0;
  size_t n = length < size - 1 ? length : size - 1;
  if (n < length) {
    // Step back over continuation bytes to the start of the cut sequence,
    // then drop that sequence when it does not fit whole.
    size_t start = n;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    n = start;
  }
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return n;
}

inline size_t qxCopyUtf8(char* buffer, size_t size, const char* text) {
  return qxCopyUtf8(buffer, size, text, strlen(text));
}
