// browser_header_outside_test.cpp: the header view of a file as other sites
// write them (pixel data, an overlay, a sequence item in its own character
// set with a nested sequence, a private element of unknown VR, patient and
// series attributes stored as UN), compared with what DCMTK's `dcmdump +uc`
// and pydicom read; UN attributes in the index and the series lookups; the
// links back to the image view and the series view.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "harness.h"
#include "html/page.h"

namespace {

// Makes the fixture from a generated image (argv[1]) into argv[2].
const char* const kMakeFixture = R"PY(
import sys, pydicom
from pydicom.dataset import Dataset
from pydicom.sequence import Sequence
ds = pydicom.dcmread(sys.argv[1])
for element, vr, value in [(0x0010, 'US', 8), (0x0011, 'US', 8), (0x0040, 'CS', 'G'), (0x0050, 'SS', [1, 1]),
                           (0x0100, 'US', 1), (0x0102, 'US', 0), (0x3000, 'OW', bytes(range(8)))]:
    ds.add_new(0x60000000 | element, vr, value)
inner = Dataset()
inner.UniversalEntityID = 'QX-ISSUER'
item = Dataset()
item.SpecificCharacterSet = ['', 'ISO 2022 IR 87']
item.PatientName = 'Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046'
item.PatientID = 'JP-1'
item.IssuerOfPatientIDQualifiersSequence = Sequence([inner])
ds.OtherPatientIDsSequence = Sequence([item])
ds.add_new(0x00090010, 'LO', 'QXTEST')
ds.add_new(0x00091001, 'UN', b'\x01\x02\x03\x04')
ds.add_new(0x00100010, 'UN', b'OUTSIDE^PATIENT ')
ds.add_new(0x00100020, 'UN', b'UN-ID-7 ')
ds.add_new(0x0020000E, 'UN', (sys.argv[3] + '\0').encode() if len(sys.argv[3]) % 2 else sys.argv[3].encode())
ds.save_as(sys.argv[2], write_like_original=False)
)PY";

// Prints "path|VR|value" for each element of a file as pydicom reads it
// (UN of known tags read by the dictionary, its default): texts as text,
// binary values as "(binary, N bytes)"; path is "gggg,eeee" with the
// sequences above it joined by ">".
const char* const kReadWithPydicom = R"PY(
import sys, pydicom
ds = pydicom.dcmread(sys.argv[1])
def walk(d, above):
    for el in d:
        vr = getattr(el.VR, 'value', el.VR)
        path = above + '%04X,%04X' % (el.tag.group, el.tag.element)
        if vr == 'SQ':
            print('%s|SQ|' % path)
            for item in el.value:
                walk(item, path + '>')
        elif vr in ('OB', 'OW', 'UN', 'OF', 'OD', 'OL', 'OV') or el.tag == 0x7FE00010:
            print('%s|%s|(binary, %d bytes)' % (path, vr, len(el.value)))
        else:
            print('%s|%s|%s' % (path, vr, str(el.value)))
walk(ds.file_meta, '')
walk(ds, '')
)PY";

struct Read {
  std::string vr, value;
};

std::map<std::string, Read> readWithPydicom(const std::string& file) {
  std::string out;
  EXPECT_EQ(runProgram({"/usr/bin/python3", "-c", kReadWithPydicom, file}, &out), 0);
  std::map<std::string, Read> result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find('|'), b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    result[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  return result;
}

// The VR of each element as `dcmdump +uc` prints it, by the same paths.
std::map<std::string, std::string> readWithDcmdump(const std::string& file) {
  std::string out;
  EXPECT_EQ(runProgram({"dcmdump", "+uc", "-q", file}, &out), 0);
  std::map<std::string, std::string> result;
  std::vector<std::string> above;  // the sequence path at each depth
  std::regex line(R"(^( *)\(([0-9a-f]{4}),([0-9a-f]{4})\) (\w\w) )");
  std::istringstream lines(out);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    size_t depth = m[1].length() / 4;  // items and their elements indent by two each
    std::string tag = m[2].str() + "," + m[3].str();
    for (char& c : tag) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (tag == "FFFE,E000" || tag == "FFFE,E00D" || tag == "FFFE,E0DD") continue;
    above.resize(depth);
    std::string path;
    for (const auto& s : above) path += s + ">";
    result[path + tag] = m[4].str();
    above.push_back(tag);
  }
  return result;
}

class HeaderOutside : public ::testing::Test {
 protected:
  GatewayFixture gw;
  std::string host, seriesUid;

  void SetUp() override {
    gw.writeMarkerTemplate();
    std::string dir = gw.drives() + "/d/outside";
    ASSERT_TRUE(runQxgen({"--out", dir, "--patients", "1", "--studies", "1", "--series", "1", "--images", "1",
                          "--seed", "41", "--names", "MÜLLER^ANNA", "--charset", "ISO_IR 100"}));
    host = dir + "/P1/S1/R1/I1.dcm";
    seriesUid = "1.2.826.0.1.3680043.9.7777.41";
    ASSERT_EQ(runProgram({"/usr/bin/python3", "-c", kMakeFixture, host, host, seriesUid}), 0);
    gw.writeConf("DatabaseLocations.conf", "[3]\nDevice=Outside\nDirectory=d:\\outside\n");
  }
  std::string view() { return gw.get("kv1=dcmhdr&kv2=" + urlEncode("d:\\outside\\P1\\S1\\R1\\I1.dcm")).body(); }
};

// The row of an attribute on the page: "VR|value", "" when absent; path as
// readWithPydicom names it (depth from the sequences above it).
std::string pageRow(const std::string& page, const std::string& path) {
  size_t depth = std::count(path.begin(), path.end(), '>');
  std::string tag = "(" + path.substr(path.size() - 9) + ")";
  std::string head = "<tr class=\"d" + std::to_string(depth * 2) + "\"><td class=\"tag mono\">" + tag +
                     "</td><td class=\"vr mono\">";
  size_t at = page.find(head);
  if (at == std::string::npos) return "";
  size_t vrEnd = page.find("</td>", at + head.size());
  std::string vr = page.substr(at + head.size(), vrEnd - at - head.size());
  std::string valueHead = "<td class=\"value\">";
  size_t value = page.find(valueHead, vrEnd) + valueHead.size();
  return vr + "|" + page.substr(value, page.find("</td></tr>", value) - value);
}

TEST_F(HeaderOutside, VrsAndValuesAsDcmdumpAndPydicomReadThem) {
  std::string page = view();
  auto pydicom = readWithPydicom(host);
  auto dcmdump = readWithDcmdump(host);
  struct Case {
    const char* path;
    const char* value;  // as the page shows it; nullptr: as pydicom prints it
  };
  const Case cases[] = {
      {"0002,0010", nullptr},                            // meta header
      {"7FE0,0010", nullptr},                            // native pixel data
      {"6000,3000", nullptr},                            // overlay data
      {"6000,0050", "1\\1"},                             // overlay origin, binary numbers
      {"0009,1001", nullptr},                            // private, unknown VR
      {"0010,0010", nullptr},                            // stored as UN, read as PN
      {"0010,0020", nullptr},                            // stored as UN, read as LO
      {"0020,000E", nullptr},                            // stored as UN, read as UI
      {"0010,1002", "(sequence of 1 item)"},             // sequence
      {"0010,1002>0008,0005", "\\ISO 2022 IR 87"},       // the item's own character set
      {"0010,1002>0010,0010", nullptr},                  // a Japanese name in it
      {"0010,1002>0010,0024", "(sequence of 1 item)"},   // a sequence in the item
      {"0010,1002>0010,0024>0040,0032", nullptr},        // nested below it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(pydicom.count(c.path)) << c.path;
    const Read& expected = pydicom[c.path];
    EXPECT_EQ(dcmdump[c.path], expected.vr);
    std::string value = c.value ? c.value : htmlEscape(expected.value);
    EXPECT_EQ(pageRow(page, c.path), expected.vr + "|" + value) << page;
  }
  // The name in Latin-1 of the generator is gone, the one stored as UN is text.
  EXPECT_EQ(pydicom["0010,0010"].value, "OUTSIDE^PATIENT");
  EXPECT_EQ(pydicom["0010,1002>0010,0010"].value, "Yamada^Tarou=山田^太郎=やまだ^たろう");
  EXPECT_EQ(pydicom["7FE0,0010"].value, "(binary, 8192 bytes)");
  for (const char* internal : {"PixelData", "ox", "xs", "lt", "up", "na"})
    EXPECT_EQ(page.find(std::string("<td class=\"vr mono\">") + internal + "<"), std::string::npos) << internal;
}

// UN patient and series attributes enter the index as text, the image view
// finds the series by its UID, and the header links back to both views.
TEST_F(HeaderOutside, UnAttributesInTheIndexTheImageViewAndTheWayBack) {
  CgiResult r = gw.get("kv1=idxgen");
  ASSERT_NE(r.body().find("Write 1 records"), std::string::npos) << r.body();
  std::string results = gw.get("qryex=Search&studate_min=1900-01-01&studate_max=2099-12-31&fs=-1&patient_name=" +
                               urlEncode("OUTSIDE^PATIENT"))
                            .body();
  EXPECT_NE(results.find("OUTSIDE^PATIENT"), std::string::npos) << results;
  EXPECT_EQ(results.find("4f\\55"), std::string::npos);

  std::string images = gw.get("kv1=dbim&kv2=" + seriesUid + "&kv3=db_3").body();
  EXPECT_EQ(images.find("not found"), std::string::npos) << images;
  EXPECT_EQ(countOf(images, "DICOM header</a>"), 1u) << images;

  std::string page = view();
  EXPECT_NE(page.find("<a href=\"" + htmlEscape(programLink({{"kv1", "dbim"}, {"kv2", seriesUid}, {"kv3", "db_3"}})) +
                      "\">Image view of the series</a>"),
            std::string::npos)
      << page;
  // The series view through the location's own index, as its tree asks for
  // it: neither the header nor the link reads the series index.
  std::string box = "cb_" + seriesUid;
  std::string seriesView = programLink({{"qrycddata", "View"}, {"dbloc", "db_3"}, {box.c_str(), "on"}});
  EXPECT_NE(page.find("<a href=\"" + htmlEscape(seriesView) + "\">Series view</a>"), std::string::npos) << page;
  // It shows the series the record of the series index shows.
  std::string byLink = gw.get(seriesView.substr(seriesView.find('?') + 1)).body();
  std::string byRecord = gw.get("qryexdata=View&cb0=on").body();
  for (const std::string* shown : {&byLink, &byRecord}) {
    EXPECT_NE(shown->find("View completed: 1 image of 1 series shown."), std::string::npos) << *shown;
    EXPECT_EQ(countOf(*shown, "<img src=ImageCache/"), 1u) << *shown;
  }
  auto picture = [](const std::string& shown) {
    size_t at = shown.find("<img src=ImageCache/");
    return at == std::string::npos ? std::string() : shown.substr(at, shown.find(' ', at + 5) - at);
  };
  EXPECT_EQ(picture(byLink), picture(byRecord));
}

// An 8 MB image: the pixel data is named by its size, never formatted; a
// long text shows its start and its whole length in bytes; DICOMDIR offsets
// are UL.
TEST_F(HeaderOutside, BulkValuesLongTextsAndDirectoryOffsets) {
  ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/big", "--patients", "1", "--studies", "1", "--series", "1",
                        "--images", "1", "--seed", "42", "--rows", "2048", "--cols", "2048"}));
  std::string big = gw.drives() + "/d/big/P1/S1/R1/I1.dcm";
  // A text of 5000 characters of 2 bytes each in UTF-8.
  std::string longText;
  for (int i = 0; i < 2500; ++i) longText += "äb";
  ASSERT_EQ(runProgram({"dcmodify", "-nb", "-i", "(0008,0005)=ISO_IR 192", "-i", "(0020,4000)=" + longText, big}), 0);
  std::string page = gw.get("kv1=dcmhdr&kv2=" + urlEncode("d:\\big\\P1\\S1\\R1\\I1.dcm")).body();
  EXPECT_EQ(pageRow(page, "7FE0,0010"), "OW|(binary, 8388608 bytes)");
  std::string comments = pageRow(page, "0020,4000");
  // The first 256 bytes, less the first byte of an "ä" that did not fit.
  EXPECT_EQ(comments, "LT|" + longText.substr(0, 255) + " <span class=\"note\">&hellip; (cut: 7500 bytes in all)</span>");

  // Compressed pixel data: the bytes of its items as dcmdump lists them.
  std::string jpeg = gw.drives() + "/d/big/jpeg.dcm";
  ASSERT_EQ(runProgram({"dcmcjpeg", host, jpeg}), 0);
  std::string items;
  ASSERT_EQ(runProgram({"dcmdump", "-q", jpeg}, &items), 0);
  size_t bytes = 0, fragments = 0;
  std::regex item(R"(\(fffe,e000\) pi .*# *(\d+),)");
  for (auto it = std::sregex_iterator(items.begin(), items.end(), item); it != std::sregex_iterator(); ++it, ++fragments)
    bytes += std::stoul((*it)[1].str());
  ASSERT_EQ(fragments, 2u) << items;  // the offset table and one frame
  std::string jpegPage = gw.get("kv1=dcmhdr&kv2=" + urlEncode("d:\\big\\jpeg.dcm")).body();
  EXPECT_EQ(pageRow(jpegPage, "7FE0,0010"), "OB|(binary, " + std::to_string(bytes) + " bytes in 1 fragment)");

  ASSERT_TRUE(runQxgen({"--out", gw.drives() + "/d/medium", "--patients", "1", "--studies", "1", "--series", "1",
                        "--images", "1", "--seed", "43", "--dicomdir"}));
  std::string dir = gw.get("kv1=dcmhdr&kv2=" + urlEncode("d:\\medium\\DICOMDIR")).body();
  EXPECT_EQ(pageRow(dir, "0004,1200").substr(0, 3), "UL|") << dir;
  EXPECT_EQ(dir.find("<td class=\"vr mono\">up</td>"), std::string::npos);
}

}  // namespace
