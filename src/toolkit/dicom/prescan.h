// prescan.h: a cheap walk over a DICOM file's element stream that decides
// whether the file may be handed to DCMTK at all. DCMTK's reader recurses
// once per nested sequence (10,000 levels overflow the stack) and builds an
// object for every element and item (4 million empty items cost a gigabyte),
// so files beyond these bounds are refused before it sees them.
//
// No DCMTK here: the walk reads element headers only, skips values (bulk
// values by a seek), keeps its own stack and never recurses. A file it does
// not understand (not DICOM, broken lengths) passes: DCMTK then says what is
// wrong with it, and a broken stream stops DCMTK's reader as well.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qxdicom {

struct PrescanLimits {
  int maxDepth;             // sequences inside sequences
  uint64_t maxElements;     // elements and items together
  uint64_t maxHeaderBytes;  // element and item headers plus the values DCMTK keeps in memory
};

// Values up to this length are read into memory by the module's readers;
// longer ones stay in the file (bulk values) and do not count as header.
constexpr uint32_t kPrescanLoadedValue = 4096;

// One file's header: the header view, the index scans, single images.
constexpr PrescanLimits kHeaderLimits{32, 150000, 16u << 20};
// A DICOMDIR of a large medium holds a record per image.
constexpr PrescanLimits kDirectoryLimits{32, 4000000, 256u << 20};

// "" when the file (host path) may be read; else why not, as a clause such as
// "its sequences nest deeper than 32 levels".
std::string prescanFile(const char* hostPath, const PrescanLimits& limits);

// A value of the data set left in the file (longer than
// kPrescanLoadedValue, defined length): where it starts, so that a reader
// can show its beginning without loading it whole.
struct LongValue {
  uint16_t group, element;
  uint32_t length;
  uint64_t offset;  // of the value's first byte in the file
};
// prescanFile that also lists the long values, in the order of the file.
std::string prescanFile(const char* hostPath, const PrescanLimits& limits, std::vector<LongValue>* longValues);
// The same over bytes in memory.
std::string prescanBytes(const uint8_t* data, size_t size, const PrescanLimits& limits);

}  // namespace qxdicom
