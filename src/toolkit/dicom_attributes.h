// dicom_attributes.h: every attribute of one DICOM file as rows, for the
// header view.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct dicom_attribute_t {
  int depth;  // 0 top level; a sequence's items +1, their attributes +2
  uint16_t group;
  uint16_t element;
  std::string vr;    // "" for a sequence item
  std::string name;  // from the data dictionary
  std::string value;  // UTF-8; at most the first kMaxShownValue bytes of a value, cut at a character boundary
  size_t valueLength;  // 0 when value is the whole value, else the whole value's length in bytes
};

struct dicom_attribute_list_t {
  bool read = false;      // false: problem says why
  bool complete = true;   // false: stopped at the row limit
  std::string problem;
  std::vector<dicom_attribute_t> rows;
};

constexpr size_t kMaxShownValue = 256;  // the module's QX_SHOWN_VALUE_BYTES
constexpr int kMaxAttributeRows = 5000;

// Reads the file (a host path) through the DICOM module.
dicom_attribute_list_t listDicomAttributes(const std::string& hostPath);
