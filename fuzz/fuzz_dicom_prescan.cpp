// fuzz_dicom_prescan.cpp: the pre-scan of a DICOM element stream over any
// bytes, with small bounds so that inputs of a few KB reach every refusal
// (nesting depth, element and item count, header size) as well as the walk
// of sequences, items, delimiters and fragments in all three encodings. It
// must end (its own stack, never recursion) and never read outside its
// input; a refusal always says why, and a larger bound never refuses what a
// smaller one took.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "toolkit/dicom/prescan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qxdicom::PrescanLimits small{4, 300, 8192};
  const qxdicom::PrescanLimits large{32, 150000, 16u << 20};
  std::string tight = qxdicom::prescanBytes(data, size, small);
  std::string loose = qxdicom::prescanBytes(data, size, large);
  if (tight.empty() && !loose.empty()) abort();
  if (!tight.empty() && tight.rfind("it", 0) != 0) abort();
  return 0;
}
