// header_view_bench.cpp: the header view ("dcmhdr") of hostile files against
// that of an ordinary image: a 32 MB file of 4 million empty items, a file
// with one text value of 200 MB, and a file of 10,000 nested sequences.
// Each is the program run as the web server runs it; wall time and peak
// resident memory (peak_rss), medians of the runs.
//
//   header_view_bench --work DIR [--runs 3]
//
// DIR keeps the generated files between runs (about 240 MB).
// Goals: every file within 2 s and 64 MB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;

namespace {

// Writes the low byte first, as little endian requires; for example 0x0040 becomes the bytes 40
// 00.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
// Builds the four bytes from two little-endian halves, low half first, so 0xFFFFFFFF becomes four
// FF bytes.
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

// Builds an explicit VR element with a 16-bit length: group, element, the two VR letters, length,
// value.
std::string shortElement(uint16_t group, uint16_t elem, const char* vr, std::string value) {
  // Pads an odd-length value with one NUL byte so the length is even. For example, the
  // 19-character transfer syntax UID becomes 20 bytes.
  if (value.size() % 2) value += '\0';
  return le16(group) + le16(elem) + vr + le16(static_cast<uint16_t>(value.size())) + value;
}

// Preamble, meta header (explicit VR little endian) and the identifying
// attributes of a secondary capture object.
std::string head() {
  // The 128-byte zero preamble comes before the "DICM" magic.
  std::string out(128, '\0');
  out += "DICM";
  // (0002,0001) is an OB element, so it uses the long form: two reserved zero bytes, a 32-bit
  // length of 2, then the bytes 00 01.
  out += le16(0x0002) + le16(0x0001) + "OB" + le16(0) + le32(2) + std::string("\0\1", 2);
  out += shortElement(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  out += shortElement(0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
  out += shortElement(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.9.7777.9.1");
  out += shortElement(0x0010, 0x0010, "PN", "BENCH^HOSTILE");
  return out;
}

// A file that already exists is reused as it is. Writing into ".part" and renaming only after the
// stream is closed means an interrupted write never leaves a file at the final path for later runs
// to reuse.
bool writeOnce(const fs::path& path, const std::function<void(std::ofstream&)>& body) {
  if (fs::exists(path)) return true;
  fs::create_directories(path.parent_path());
  fs::path temp = path.string() + ".part";
  {
    std::ofstream out(temp, std::ios::binary);
    body(out);
    if (!out) return false;
  }
  fs::rename(temp, path);
  return true;
}

// refusedOrShown stays true only if every run's output contained the expected text.
struct Figures {
  double ms;
  long kb;
  bool refusedOrShown;
};

// Each run makes one measured launch that keeps output for the text check, then a second launch
// with the same environment for peak memory. The results are the medians of the times and peaks.
Figures view(const std::vector<std::string>& env, const std::string& gatewayPath, int runs, const char* expect) {
  std::vector<double> times, peaks;
  bool ok = true;
  for (int r = 0; r < runs; ++r) {
    bench::Launch launch;
    launch.args = {QX_BINARY};
    launch.env = env;
    launch.env.push_back("QUERY_STRING=kv1=dcmhdr&kv2=" + gatewayPath);
    launch.keepOutput = true;
    bench::Measured m = bench::measure(launch);
    times.push_back(m.wallMs);
    if (m.output.find(expect) == std::string::npos) {
      ok = false;
      fprintf(stderr, "%s: expected '%s' in:\n%.600s\n", gatewayPath.c_str(), expect, m.output.c_str());
    }
    bench::Launch peak;
    peak.args = {QX_BINARY};
    peak.env = launch.env;
    peaks.push_back(static_cast<double>(bench::peakRssKb(peak)));
  }
  return {bench::median(times), static_cast<long>(bench::median(peaks)), ok};
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  int runs = 3;
  // Arguments are read in pairs. An unrecognised flag is skipped together with the word after it.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--work") == 0) work = argv[i + 1];
    if (strcmp(argv[i], "--runs") == 0) runs = atoi(argv[i + 1]);
  }
  if (work.empty() || runs < 1) {
    fprintf(stderr, "usage: header_view_bench --work DIR [--runs 3]\n");
    return 2;
  }
  fs::path drives = fs::path(work) / "drives";
  fs::path root = drives / "d" / "HalvornRoot";
  bench::writeFile(root / "conf" / "doc_templates_qx.conf", "[[HEADER_HTML]]\n<html>\n[[FOOTER_HTML]]\n</html>\n");
  fs::path files = drives / "d" / "hostile";
  bool made =
      writeOnce(files / "items.dcm",
                [](std::ofstream& out) {
                  // Opens a sequence of undefined length. Each empty item is 8 bytes, so 4096 x
                  // 1024 = 4,194,304 items make 32 MB. The sequence delimiter closes it.
                  out << head() << le16(0x0040) << le16(0xA730) << "SQ" << le16(0) << le32(0xFFFFFFFF);
                  const std::string item = le16(0xFFFE) + le16(0xE000) + le32(0);
                  std::string block;
                  for (int i = 0; i < 4096; ++i) block += item;
                  for (int i = 0; i < 1024; ++i) out << block;  // 4,194,304 items, 32 MB
                  out << le16(0xFFFE) << le16(0xE0DD) << le32(0);
                }) &&
      writeOnce(files / "value.dcm",
                [](std::ofstream& out) {
                  // 200 << 20 is 209,715,200 bytes, written as 200 blocks of 1 MB under a UT
                  // header with a 32-bit length.
                  const uint32_t size = 200u << 20;
                  out << head() << le16(0x0040) << le16(0xA160) << "UT" << le16(0) << le32(size);
                  std::string block(1 << 20, 'x');
                  for (uint32_t i = 0; i < size / block.size(); ++i) out << block;
                }) &&
      writeOnce(files / "nested.dcm", [](std::ofstream& out) {
        out << head();
        // Each repetition opens a sequence and an item, both of undefined length. 10,000
        // repetitions therefore nest 10,000 levels deep before any delimiter.
        const std::string open = le16(0x0040) + le16(0xA730) + "SQ" + le16(0) + le32(0xFFFFFFFF) + le16(0xFFFE) +
                                 le16(0xE000) + le32(0xFFFFFFFF);
        // An item delimiter followed by a sequence delimiter, 16 bytes, closes one level.
        const std::string close = le16(0xFFFE) + le16(0xE00D) + le32(0) + le16(0xFFFE) + le16(0xE0DD) + le32(0);
        for (int i = 0; i < 10000; ++i) out << open;
        for (int i = 0; i < 10000; ++i) out << close;
      });
  if (!made) {
    fprintf(stderr, "cannot write the files below %s\n", files.c_str());
    return 1;
  }
  // The ".complete" marker makes qxgen run only once per work directory.
  if (!fs::exists(files / "plain" / ".complete")) {
    bench::Measured gen = bench::run({std::string(QX_BUILD_DIR) + "/qxgen", "--out", (files / "plain").string(),
                                      "--patients", "1", "--studies", "1", "--series", "1", "--images", "1",
                                      "--seed", "9"});
    if (gen.exitStatus != 0) return 1;
    bench::writeFile(files / "plain" / ".complete", "");
  }
  std::string plain;
  // If several .dcm files exist, the last one the iterator yields is used. It is turned into the
  // gateway form "d:\hostile\plain\...".
  for (const auto& e : fs::recursive_directory_iterator(files / "plain"))
    if (e.path().extension() == ".dcm") plain = "d:\\hostile\\plain\\" + fs::relative(e.path(), files / "plain").string();
  for (char& c : plain)
    if (c == '/') c = '\\';

  const std::vector<std::string> env = {"QX_DRIVES=" + drives.string(), "REQUEST_METHOD=GET", "QUORIN_TRACE=0",
                                        "QX_DICOM_PROGRAM=" + std::string(QX_BUILD_DIR) + "/qxportal-dicom"};
  // The ordinary image and the 200 MB value must produce the attribute page, while the item and
  // nesting cases must produce the "cannot be read" page.
  Figures floor = view(env, plain, runs, "attributes.");
  struct Case {
    const char* work;
    const char* file;
    const char* expect;
  } cases[] = {
      {"header view, 32 MB of 4 million empty items", "d:\\hostile\\items.dcm", "cannot be read"},
      {"header view, one 200 MB text value", "d:\\hostile\\value.dcm", "attributes."},
      {"header view, 10,000 nested sequences", "d:\\hostile\\nested.dcm", "cannot be read"},
  };
  printf("%-48s %10s %10s\n", "file", "wall", "peak RSS");
  printf("%-48s %10s %7ld MB\n", "ordinary image (floor)", bench::ms(floor.ms).c_str(), floor.kb / 1024);
  bool ok = floor.refusedOrShown;
  for (const Case& c : cases) {
    Figures f = view(env, c.file, runs, c.expect);
    ok = ok && f.refusedOrShown;
    printf("%-48s %10s %7ld MB\n", c.work, bench::ms(f.ms).c_str(), f.kb / 1024);
    char ours[64], floorText[64];
    snprintf(ours, sizeof ours, "%s, %ld MB", bench::ms(f.ms).c_str(), f.kb / 1024);
    snprintf(floorText, sizeof floorText, "%s, %ld MB", bench::ms(floor.ms).c_str(), floor.kb / 1024);
    // When the floor time is 0 the ratio is written as 0 instead of dividing.
    bench::tableRow(c.work, ours, floorText, floor.ms > 0 ? f.ms / floor.ms : 0, "<= 2 s and <= 64 MB");
  }
  // The exit status reflects only the expected-text checks; the 2 s and 64 MB goals are printed,
  // not enforced.
  return ok ? 0 : 1;
}
