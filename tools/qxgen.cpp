// qxgen.cpp: writes a deterministic tree of synthetic DICOM images (patients,
// studies, series, images) for tests, demos and benchmarks.
//
// Everything (UIDs, names, pixel patterns) is derived from --seed, so the
// same command line writes byte-identical files. Names are taken in UTF-8 and
// stored in the chosen Specific Character Set. See tools/README.md.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcddirif.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/oflog/oflog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Every setting the command line can change, with the value used when its option is absent; main
// fills it once and every writer reads it without changing it.
struct Options {
  std::string out;
  long patients = 1, studies = 1, series = 1, images = 1;
  uint64_t seed = 1;
  std::vector<std::string> names;
  std::string charset = "ISO_IR 192";
  std::string modality = "CT";
  long rows = 64, cols = 64;
  std::string studyDate = "20240101";
  bool dicomdir = false;
  bool mediumNames = false;  // 8-character names; implied by --dicomdir
  bool fast = false;         // copies of one image with their own values written in
};

void usage(FILE* to) {
  fprintf(to,
          "usage: qxgen --out DIR --patients P --studies S --series R --images I --seed N\n"
          "             [--names \"DOE^JOHN,MÜLLER^ANNA\"] [--charset \"ISO_IR 100\"|\"ISO_IR 192\"|...]\n"
          "             [--modality CT] [--rows 64 --cols 64] [--study-date 20240101] [--dicomdir]\n"
          "             [--medium-names] [--fast]\n"
          "Writes DIR/P<n>/S<n>/R<n>/I<n>.dcm (with --dicomdir: 8-character upper-case\n"
          "names and DIR/DICOMDIR) and prints one line per file written.\n"
          "--fast writes one image with DCMTK and the others as its bytes with their own\n"
          "UIDs, names, numbers and dates written in (fixed-width values, one pixel\n"
          "pattern): a million one-image series in minutes, for benchmarks.\n");
}

// splitmix64: a small, well-mixed, portable generator; every value written
// depends only on the seed and the entity's position.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Folds the seed, a kind number and up to four positions into one 64-bit value, each argument in
// its own step of the chain, so the same positions give unrelated values under different kinds (1
// patient name, 2 birth date and study UID, 3 series UID, 4 SOP instance UID, 5 frame of
// reference, 6 pixels).
uint64_t hashOf(uint64_t seed, uint64_t kind, uint64_t a, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
  uint64_t h = mix(seed ^ mix(kind));
  h = mix(h ^ a);
  h = mix(h ^ (b * 0x100000001B3ULL));
  h = mix(h ^ (c * 0xC2B2AE3D27D4EB4FULL));
  return mix(h ^ (d * 0x165667B19E3779F9ULL));
}

// A UID under the 2.25 arc (a 128-bit number in decimal), unique per seed and
// entity: at most 44 characters.
std::string uidFor(uint64_t seed, uint64_t kind, uint64_t a, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
  // Two hashes, the second with kind + 100, make the high and low 64 bits of one 128-bit number.
  unsigned __int128 v = (static_cast<unsigned __int128>(hashOf(seed, kind, a, b, c, d)) << 64) |
                        hashOf(seed, kind + 100, a, b, c, d);
  // After the shift the value is below 2^127, at most 39 decimal digits, so "2.25." plus the
  // digits stay within 44 characters and the 48-byte buffer.
  v >>= 1;  // keep well below 2^128 (the arc allows any UUID-sized integer)
  if (v == 0) v = 1;
  char digits[48];
  int n = 0;
  // Digits come out least significant first and are appended in reverse below.
  while (v > 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string uid = "2.25.";
  while (n > 0) uid += digits[--n];
  return uid;
}

// YYYYMMDD plus days, by the proleptic Gregorian calendar.
std::string addDays(const std::string& yyyymmdd, long days) {
  // The three fields are read with atoi; main has already checked that the date is exactly eight
  // digits.
  int y = atoi(yyyymmdd.substr(0, 4).c_str());
  int m = atoi(yyyymmdd.substr(4, 2).c_str());
  int d = atoi(yyyymmdd.substr(6, 2).c_str());
  // Converts a civil date to a day count using a year that starts in March, so the leap day falls
  // at the end of the counting year.
  auto toDays = [](long y, long m, long d) {  // days since 1970-01-01
    y -= m <= 2;
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  // Adds the days and converts back by the inverse steps; for example 20240228 plus 2 gives
  // 20240301, because 2024 has a February 29.
  long z = toDays(y, m, d) + days + 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long yy = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long dd = doy - (153 * mp + 2) / 5 + 1;
  long mm = mp + (mp < 10 ? 3 : -9);
  yy += mm <= 2;
  char buf[64];
  snprintf(buf, sizeof buf, "%04ld%02ld%02ld", yy, mm, dd);
  return buf;
}

const char* const kSurnames[] = {"SMITH", "JONES", "TAYLOR", "BROWN", "WILSON", "EVANS", "THOMAS",
                                 "JOHNSON", "ROBERTS", "WALKER", "WRIGHT", "ROBINSON", "THOMPSON",
                                 "WHITE", "HUGHES", "EDWARDS", "GREEN", "HALL", "WOOD", "HARRIS"};
const char* const kGiven[] = {"JOHN", "MARY", "PETER", "ANNA", "JAMES", "LINDA", "ROBERT", "SUSAN",
                              "DAVID", "KAREN", "PAUL", "LAURA", "MARK", "ALICE", "GEORGE", "EMMA"};

std::string patientName(const Options& o, long p) {
  // Names from --names are used in turn by patient index: with two names, patient 3 gets the
  // second one.
  if (!o.names.empty()) return o.names[static_cast<size_t>(p) % o.names.size()];
  uint64_t h = hashOf(o.seed, 1, static_cast<uint64_t>(p));
  // Otherwise the low bits of the hash pick one of the 20 surnames and the bits from 20 up pick
  // one of the 16 given names.
  std::string name = kSurnames[h % (sizeof kSurnames / sizeof *kSurnames)];
  name += '^';
  name += kGiven[(h >> 20) % (sizeof kGiven / sizeof *kGiven)];
  return name;
}

// Any modality other than CT and MR is written as Secondary Capture.
const char* sopClassFor(const std::string& modality) {
  if (modality == "CT") return UID_CTImageStorage;
  if (modality == "MR") return UID_MRImageStorage;
  return UID_SecondaryCaptureImageStorage;
}

bool makeDirectory(const std::string& path) {
  // An existing directory counts as success, so the tool can write into a tree it has written
  // before.
  if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
  fprintf(stderr, "qxgen: cannot create %s: %s\n", path.c_str(), strerror(errno));
  return false;
}

// Creates the directory and its missing parents, like mkdir -p.
bool makeDirectories(const std::string& path) {
  // The search starts at index 1, so the leading slash of an absolute path does not produce an
  // empty parent; a parent that cannot be made stops the loop and the error is reported for the
  // full path.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) break;
  }
  return makeDirectory(path);
}

bool parseLong(const char* text, long* value, long minimum) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // Rejects empty text, trailing characters ("12x"), values out of range for long and values below
  // the minimum; *value is left untouched on failure.
  if (errno != 0 || end == text || *end != '\0' || v < minimum) return false;
  *value = v;
  return true;
}

std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  // Empty fields are dropped: "A,,B," gives {"A","B"}, and an empty --names gives no names, so
  // generated ones are used.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// Fills a 16-bit MONOCHROME2 gradient (12 bits stored) that differs per image.
std::vector<Uint16> pixels(const Options& o, uint64_t variant) {
  // main caps rows and cols at 4096, so the pixel count stays at most 4096 × 4096.
  std::vector<Uint16> data(static_cast<size_t>(o.rows * o.cols));
  long span = o.rows + o.cols;
  // The phase shifts a diagonal ramp that repeats every rows + cols pixels; with 64 × 64 the span
  // is 128 and values run from 0 up to 127 × 4095 / 128 = 4063, within 12 bits.
  long phase = static_cast<long>(variant % static_cast<uint64_t>(span));
  for (long y = 0; y < o.rows; ++y) {
    for (long x = 0; x < o.cols; ++x) {
      long v = ((x + y + phase) % span) * 4095 / span;
      if (((x / 8) + (y / 8)) % 2 == 0) v = v / 2;  // a checker overlay to tell images apart
      data[static_cast<size_t>(y * o.cols + x)] = static_cast<Uint16>(v);
    }
  }
  return data;
}

// A UID of fixed length (43 characters) for --fast: "2.25.1" and 37 digits.
std::string fixedUidFor(uint64_t seed, uint64_t kind, uint64_t a, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
  // Unlike uidFor, the full 128-bit value is kept and only its low 37 decimal digits are written,
  // zero-padded, so every UID has the same length.
  unsigned __int128 v = (static_cast<unsigned __int128>(hashOf(seed, kind, a, b, c, d)) << 64) |
                        hashOf(seed, kind + 100, a, b, c, d);
  char digits[38];
  for (int n = 36; n >= 0; --n) {
    digits[n] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  digits[37] = '\0';
  // The fixed "1" before the digits keeps the component from starting with zero when the low
  // digits do.
  return std::string("2.25.1") + digits;
}

// The longest patient name qxgen may write, for --fast's fixed width.
size_t longestName(const Options& o) {
  // Covers both the --names values and every surname/given pair, so --fast's padding width fits
  // any name a patient can get.
  size_t longest = 0;
  for (const std::string& name : o.names) longest = std::max(longest, name.size());
  for (const char* surname : kSurnames)
    for (const char* given : kGiven) longest = std::max(longest, strlen(surname) + 1 + strlen(given));
  return longest;
}

// One element that changes between images: its tag and its value as a UTF-8 string.
struct Varying {
  DcmTagKey tag;
  std::string value;
};

// The values that differ from image to image. With --fast, every value has
// the same length whatever the image (numbers padded with zeros, names with
// spaces, UIDs of fixed length), so that they can be written over those of
// a first image.
// namePad: what --fast pads names with.
std::vector<Varying> varyingValues(const Options& o, long p, long s, long r, long i, long studyOrdinal,
                                   char namePad = ' ') {
  // Both UID forms take the same kinds and positions; --fast only changes their length.
  auto uid = [&](uint64_t kind, uint64_t a, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return o.fast ? fixedUidFor(o.seed, kind, a, b, c, d) : uidFor(o.seed, kind, a, b, c, d);
  };
  // With --fast, numbers are padded to seven digits so "QX STUDY 1" and "QX STUDY 12" take the
  // same space.
  auto number = [&](long n) {
    char text[32];
    snprintf(text, sizeof text, o.fast ? "%07ld" : "%ld", n);
    return std::string(text);
  };
  // The order and number of entries must be the same on every call: FastWriter records each
  // value's index in this vector once and looks the values up by that index for every later image.
  std::vector<Varying> v;
  char text[128];
  v.push_back({DCM_SOPInstanceUID, uid(4, p, s, r, i)});
  // studyOrdinal counts studies across all patients, so every study of the run has its own date
  // and accession number.
  v.push_back({DCM_StudyDate, addDays(o.studyDate, studyOrdinal)});
  v.push_back({DCM_SeriesDate, addDays(o.studyDate, studyOrdinal)});
  // Study hours run from 08 to 17 by study index; series minutes step by 7 modulo 60.
  snprintf(text, sizeof text, "%02ld0000", 8 + (s % 10));
  v.push_back({DCM_StudyTime, text});
  snprintf(text, sizeof text, "%02ld%02ld00", 8 + (s % 10), (r * 7) % 60);
  v.push_back({DCM_SeriesTime, text});
  snprintf(text, sizeof text, "A%llu%06ld", static_cast<unsigned long long>(o.seed % 1000), studyOrdinal + 1);
  v.push_back({DCM_AccessionNumber, text});
  v.push_back({DCM_StudyDescription, "QX STUDY " + number(s + 1)});
  v.push_back({DCM_SeriesDescription, "QX SERIES " + number(r + 1) + " " + o.modality});
  std::string name = patientName(o, p);
  if (o.fast) name.resize(longestName(o), namePad);
  v.push_back({DCM_PatientName, name});
  snprintf(text, sizeof text, "QX%llu-", static_cast<unsigned long long>(o.seed));
  v.push_back({DCM_PatientID, text + number(p + 1)});
  uint64_t ph = hashOf(o.seed, 2, static_cast<uint64_t>(p));
  // The birth year lies in 1930..2009 and the day in 1..28, so every month gives a valid date.
  snprintf(text, sizeof text, "%04d%02d%02d", 1930 + static_cast<int>(ph % 80),
           1 + static_cast<int>((ph >> 8) % 12), 1 + static_cast<int>((ph >> 16) % 28));
  v.push_back({DCM_PatientBirthDate, text});
  v.push_back({DCM_PatientSex, (ph >> 24) % 2 ? "F" : "M"});
  v.push_back({DCM_StudyInstanceUID, uid(2, p, s)});
  v.push_back({DCM_SeriesInstanceUID, uid(3, p, s, r)});
  v.push_back({DCM_FrameOfReferenceUID, uid(5, p, s, r)});
  v.push_back({DCM_StudyID, number(s + 1)});
  v.push_back({DCM_SeriesNumber, number(r + 1)});
  v.push_back({DCM_InstanceNumber, number(i + 1)});
  v.push_back({DCM_ImagePositionPatient, "0\\0\\" + number(i * 5)});
  return v;
}

bool writeImage(const Options& o, const std::string& path, long p, long s, long r, long i,
                long studyOrdinal, bool print = true, char namePad = ' ') {
  DcmFileFormat file;
  DcmDataset* ds = file.getDataset();
  const std::string sopClass = sopClassFor(o.modality);

  // Values are always put in as UTF-8 and converted afterwards when another character set was
  // asked for.
  ds->putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
  ds->putAndInsertString(DCM_SOPClassUID, sopClass.c_str());
  for (const Varying& v : varyingValues(o, p, s, r, i, studyOrdinal, namePad)) ds->putAndInsertString(v.tag, v.value.c_str());
  ds->putAndInsertString(DCM_Modality, o.modality.c_str());
  ds->putAndInsertString(DCM_Manufacturer, "QXGEN");
  ds->putAndInsertString(DCM_ReferringPhysicianName, "");
  ds->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\AXIAL");
  ds->putAndInsertString(DCM_PatientOrientation, "");
  ds->putAndInsertString(DCM_ImageOrientationPatient, "1\\0\\0\\0\\1\\0");
  ds->putAndInsertString(DCM_PixelSpacing, "0.5\\0.5");
  ds->putAndInsertString(DCM_SliceThickness, "5");
  ds->putAndInsertUint16(DCM_SamplesPerPixel, 1);
  ds->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
  ds->putAndInsertUint16(DCM_Rows, static_cast<Uint16>(o.rows));
  ds->putAndInsertUint16(DCM_Columns, static_cast<Uint16>(o.cols));
  ds->putAndInsertUint16(DCM_BitsAllocated, 16);
  ds->putAndInsertUint16(DCM_BitsStored, 12);
  ds->putAndInsertUint16(DCM_HighBit, 11);
  ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
  ds->putAndInsertString(DCM_WindowCenter, "2048");
  ds->putAndInsertString(DCM_WindowWidth, "4096");
  if (o.modality == "CT") {
    ds->putAndInsertString(DCM_RescaleIntercept, "0");
    ds->putAndInsertString(DCM_RescaleSlope, "1");
    ds->putAndInsertString(DCM_KVP, "120");
  }
  // The pixel pattern's phase comes from a hash of the seed and all four positions, so it differs
  // between images.
  std::vector<Uint16> data = pixels(o, hashOf(o.seed, 6, p, s, r, i));
  ds->putAndInsertUint16Array(DCM_PixelData, data.data(), static_cast<unsigned long>(data.size()));

  // The conversion also rewrites Specific Character Set; a name that the target set cannot hold
  // makes the whole image fail.
  if (o.charset != "ISO_IR 192") {
    OFCondition c = ds->convertCharacterSet("ISO_IR 192", o.charset.c_str(), 0, OFTrue);
    if (c.bad()) {
      fprintf(stderr, "qxgen: cannot store the names in %s: %s\n", o.charset.c_str(), c.text());
      return false;
    }
    // An empty --charset leaves the file without a Specific Character Set element, which DICOM
    // reads as the default repertoire.
    if (o.charset.empty()) ds->findAndDeleteElement(DCM_SpecificCharacterSet);
  }
  // Explicit VR little endian is the encoding elementOffsets expects when --fast reads this file
  // back.
  OFCondition c = file.saveFile(path.c_str(), EXS_LittleEndianExplicit);
  if (c.bad()) {
    fprintf(stderr, "qxgen: cannot write %s: %s\n", path.c_str(), c.text());
    return false;
  }
  if (print) printf("%s\n", path.c_str());
  return true;
}

// Where each element of an explicit little-endian file's top level holds
// its value: tag -> (offset, length).
std::map<uint32_t, std::pair<size_t, size_t>> elementOffsets(const std::string& bytes) {
  std::map<uint32_t, std::pair<size_t, size_t>> out;
  // The walk starts after the 128-byte preamble and "DICM" and covers the file meta group and the
  // dataset alike, since both use explicit VR little endian here.
  size_t at = 132;  // preamble and "DICM"
  auto u16 = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])) |
                                    static_cast<uint32_t>(static_cast<uint8_t>(bytes[k + 1])) << 8; };
  while (at + 8 <= bytes.size()) {
    // Group and element form one key, so (0008,0018) becomes 0x00080018.
    uint32_t tag = u16(at) << 16 | u16(at + 2);
    std::string vr = bytes.substr(at + 4, 2);
    size_t length, value;
    // These VRs have two reserved bytes and a 32-bit length after the VR, a 12-byte header; the
    // others have a 16-bit length and an 8-byte header.
    if (vr == "OB" || vr == "OW" || vr == "OF" || vr == "SQ" || vr == "UT" || vr == "UN" || vr == "UC" ||
        vr == "UR" || vr == "OD" || vr == "OL" || vr == "OV" || vr == "SV" || vr == "UV") {
      if (at + 12 > bytes.size()) break;
      length = u16(at + 8) | static_cast<size_t>(u16(at + 10)) << 16;
      value = at + 12;
    } else {
      length = u16(at + 6);
      value = at + 8;
    }
    // An undefined length or a value running past the end stops the walk; only elements before
    // that point are returned.
    if (length == 0xFFFFFFFFu || value + length > bytes.size()) break;
    out[tag] = {value, length};
    // A nested sequence of defined length is stepped over whole, so only top-level elements are
    // recorded.
    at = value + length;
  }
  return out;
}

// --fast: the first image is made with DCMTK; every other one is its bytes
// with its own values written over the first one's (same lengths).
class FastWriter {
 public:
  // Keeps a reference to the options, which must outlive the writer; prepare must succeed before
  // write is called.
  explicit FastWriter(const Options& o) : o_(o) {}

  bool prepare() {
    // The template goes into the output directory, which main creates before calling prepare; it
    // is removed once read.
    std::string path = o_.out + "/.qxgen-first.dcm";
    // Its name is padded with '^', which DCMTK keeps (trailing spaces it
    // would drop), to the longest name's length.
    if (!writeImage(o_, path, 0, 0, 0, 0, 0, false, '^')) return false;
    FILE* in = fopen(path.c_str(), "rb");
    if (in == nullptr) return false;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, in)) > 0) bytes_.append(buffer, n);
    fclose(in);
    unlink(path.c_str());
    auto offsets = elementOffsets(bytes_);
    // The first image's own values locate each slot; its padded name is found through the length
    // of the '^'-padded element.
    std::vector<Varying> first = varyingValues(o_, 0, 0, 0, 0, 0);
    for (size_t k = 0; k < first.size(); ++k) {
      uint32_t tag = static_cast<uint32_t>(first[k].tag.getGroup()) << 16 | first[k].tag.getElement();
      // These four tags are the UIDs (SOP instance, study, series, frame of reference), whose
      // unused space is padded with NUL instead of spaces.
      bool uid = tag == 0x00080018u || tag == 0x0020000Du || tag == 0x0020000Eu || tag == 0x00200052u;
      if (!place(offsets, tag, first[k].value, k, uid)) return false;
      // The file meta information repeats the SOP Instance UID.
      if (first[k].tag == DCM_SOPInstanceUID && !place(offsets, 0x00020003u, first[k].value, k, true)) return false;
    }
    return true;
  }

  // Copies the template bytes and overwrites each slot; because lengths never change, the group
  // lengths and offsets in the template stay valid.
  bool write(const std::string& path, long p, long s, long r, long i, long studyOrdinal) {
    std::string out = bytes_;
    std::vector<Varying> values = varyingValues(o_, p, s, r, i, studyOrdinal);
    for (const Slot& slot : slots_) {
      const std::string& value = values[slot.value].value;
      // A value longer than its slot, such as a count that outgrows seven digits, fails the image
      // instead of shifting later bytes.
      if (value.size() > slot.length) {
        fprintf(stderr, "qxgen: %s does not fit its place in --fast\n", value.c_str());
        return false;
      }
      char pad = slot.uid ? '\0' : ' ';
      memcpy(&out[slot.offset], value.data(), value.size());
      // The rest of the slot, including the byte that keeps an odd-length value at even length,
      // takes the pad character.
      memset(&out[slot.offset + value.size()], pad, slot.length - value.size());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write is treated as a failure like an error.
    bool ok = fd >= 0 && ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) fprintf(stderr, "qxgen: cannot write %s: %s\n", path.c_str(), strerror(errno));
    else printf("%s\n", path.c_str());
    return ok;
  }

 private:
  // offset and length locate one element's value in the template bytes; value is the index into
  // varyingValues' result; uid picks the pad character.
  struct Slot {
    size_t offset, length, value;
    bool uid;
  };

  bool place(const std::map<uint32_t, std::pair<size_t, size_t>>& offsets, uint32_t tag, const std::string& value,
             size_t index, bool uid) {
    auto found = offsets.find(tag);
    // Fails when the tag is not in the template or its stored value is shorter than the value it
    // must hold.
    if (found == offsets.end() || found->second.second < value.size()) {
      fprintf(stderr, "qxgen: (%04X,%04X) not found in the first image\n", tag >> 16, tag & 0xFFFF);
      return false;
    }
    slots_.push_back({found->second.first, found->second.second, index, uid});
    return true;
  }

  const Options& o_;
  std::string bytes_;
  std::vector<Slot> slots_;
};

}  // namespace

int main(int argc, char** argv) {
  // Lowering DCMTK's log level to warnings keeps stdout to one path per file written.
  OFLog::configure(OFLogger::WARN_LOG_LEVEL);  // keep DCMTK's progress lines off stderr
  Options o;
  for (int a = 1; a < argc; ++a) {
    std::string arg = argv[a];
    // A flag without a value ends the program with status 2.
    auto value = [&](const char* what) -> const char* {
      if (a + 1 >= argc) {
        fprintf(stderr, "qxgen: %s needs a value\n", what);
        exit(2);
      }
      return argv[++a];
    };
    auto number = [&](const char* what, long* into, long minimum) {
      const char* v = value(what);
      if (!parseLong(v, into, minimum)) {
        fprintf(stderr, "qxgen: bad value for %s: %s\n", what, v);
        exit(2);
      }
    };
    // --patients may be 0; all other counts and sizes must be at least 1.
    if (arg == "--out") o.out = value("--out");
    else if (arg == "--patients") number("--patients", &o.patients, 0);
    else if (arg == "--studies") number("--studies", &o.studies, 1);
    else if (arg == "--series") number("--series", &o.series, 1);
    else if (arg == "--images") number("--images", &o.images, 1);
    else if (arg == "--rows") number("--rows", &o.rows, 1);
    else if (arg == "--cols") number("--cols", &o.cols, 1);
    else if (arg == "--seed") {
      long s = 0;
      // The seed is read as a long of at least 0, so seeds above LONG_MAX cannot be given.
      number("--seed", &s, 0);
      o.seed = static_cast<uint64_t>(s);
    } else if (arg == "--names") o.names = splitNames(value("--names"));
    else if (arg == "--charset") o.charset = value("--charset");
    else if (arg == "--modality") o.modality = value("--modality");
    else if (arg == "--study-date") o.studyDate = value("--study-date");
    else if (arg == "--dicomdir") o.dicomdir = o.mediumNames = true;
    else if (arg == "--medium-names") o.mediumNames = true;
    else if (arg == "--fast") o.fast = true;
    else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "qxgen: unknown argument %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (o.out.empty()) {
    usage(stderr);
    return 2;
  }
  if (o.rows > 4096 || o.cols > 4096) {
    fprintf(stderr, "qxgen: rows and cols are limited to 4096\n");
    return 2;
  }
  if (o.studyDate.size() != 8 || o.studyDate.find_first_not_of("0123456789") != std::string::npos) {
    fprintf(stderr, "qxgen: --study-date takes YYYYMMDD\n");
    return 2;
  }
  // Medium names are at most 8 characters: a letter and 7 digits.
  if (o.mediumNames && (o.patients > 9999999 || o.studies > 9999999 || o.series > 9999999 || o.images > 9999999)) {
    fprintf(stderr, "qxgen: counts above 9999999 do not fit medium names\n");
    return 2;
  }

  // --fast patches the bytes of one UTF-8 file, so it cannot convert character sets or give DCMTK
  // the files for a DICOMDIR.
  if (o.fast && (o.dicomdir || o.charset != "ISO_IR 192")) {
    fprintf(stderr, "qxgen: --fast writes UTF-8 files without DICOMDIR\n");
    return 2;
  }

  if (!makeDirectories(o.out)) return 1;
  // Constructed in every run but only prepared and used with --fast.
  FastWriter fast(o);
  if (o.fast && !fast.prepare()) return 1;
  // Paths are kept relative to the output directory because the DICOMDIR refers to files from its
  // own directory.
  std::vector<std::string> written;  // relative paths, for the DICOMDIR
  long studyOrdinal = 0;
  char part[32];
  for (long p = 0; p < o.patients; ++p) {
    snprintf(part, sizeof part, o.mediumNames ? "P%07ld" : "P%ld", p + 1);
    std::string pdir = part;
    if (!makeDirectory(o.out + "/" + pdir)) return 1;
    // studyOrdinal advances with s and is never reset, so it equals p × studies + s; with 3
    // studies, patient index 1 and study index 2 give ordinal 5.
    for (long s = 0; s < o.studies; ++s, ++studyOrdinal) {
      snprintf(part, sizeof part, o.mediumNames ? "S%07ld" : "S%ld", s + 1);
      std::string sdir = pdir + "/" + part;
      if (!makeDirectory(o.out + "/" + sdir)) return 1;
      for (long r = 0; r < o.series; ++r) {
        snprintf(part, sizeof part, o.mediumNames ? "R%07ld" : "R%ld", r + 1);
        std::string rdir = sdir + "/" + part;
        if (!makeDirectory(o.out + "/" + rdir)) return 1;
        for (long i = 0; i < o.images; ++i) {
          // Medium names have no ".dcm" extension, so each component stays within eight
          // characters.
          snprintf(part, sizeof part, o.mediumNames ? "I%07ld" : "I%ld.dcm", i + 1);
          std::string rel = rdir + "/" + part;
          bool done = o.fast ? fast.write(o.out + "/" + rel, p, s, r, i, studyOrdinal)
                             : writeImage(o, o.out + "/" + rel, p, s, r, i, studyOrdinal);
          // The first file that cannot be written stops the run with status 1, leaving the files
          // written so far.
          if (!done) return 1;
          if (o.dicomdir) written.push_back(rel);
        }
      }
    }
  }

  if (o.dicomdir) {
    DicomDirInterface ddir;
    // Invent mode lets DCMTK fill in attributes the DICOMDIR requires but the images lack.
    ddir.enableInventMode(OFTrue);
    std::string dicomdirPath = o.out + "/DICOMDIR";
    OFCondition c = ddir.createNewDicomDir(DicomDirInterface::AP_GeneralPurpose, dicomdirPath.c_str(), "QXGEN");
    // Files are added in writing order and the loop stops at the first failure; the DICOMDIR is
    // written only when all were added.
    for (size_t k = 0; c.good() && k < written.size(); ++k) c = ddir.addDicomFile(written[k].c_str(), o.out.c_str());
    if (c.good()) c = ddir.writeDicomDir();
    if (c.bad()) {
      fprintf(stderr, "qxgen: cannot write %s: %s\n", dicomdirPath.c_str(), c.text());
      return 1;
    }
    printf("%s\n", dicomdirPath.c_str());
  }
  return 0;
}
