// browser_header_view_test.cpp: the header view of files in Latin-1 and in
// Cyrillic, with a sequence and a long value; paths outside the drives and
// files that are not DICOM.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "html/page.h"

namespace {

// Each test gets a fresh GatewayFixture, and SetUp writes the marker template before any request
// is made.
class HeaderView : public ::testing::Test {
 protected:
  GatewayFixture gw;
  void SetUp() override { gw.writeMarkerTemplate(); }
  // One generated image of a patient named name in charset, below d:\<dir>.
  std::string makeImage(const std::string& dir, const std::string& name, const std::string& charset) {
    // Seed 25 with one patient, study, series and image gives exactly one file, P1/S1/R1/I1.dcm.
    // The returned drive-letter form is what requests use; callers build the host path separately.
    EXPECT_TRUE(runQxgen({"--out", gw.drives() + "/d/" + dir, "--patients", "1", "--studies", "1", "--series", "1",
                          "--images", "1", "--seed", "25", "--names", name, "--charset", charset}));
    return "d:\\" + dir + "\\P1\\S1\\R1\\I1.dcm";
  }
  // Requests the header page with kv1=dcmhdr and kv2 set to the URL-encoded drive path, and
  // returns only the body.
  std::string view(const std::string& path) { return gw.get("kv1=dcmhdr&kv2=" + urlEncode(path)).body(); }
};

TEST_F(HeaderView, NamesInTheirCharacterSetsSequencesAndLongValues) {
  struct Case {
    const char* dir;
    const char* name;
    const char* charset;
  };
  const Case cases[] = {{"latin", "MÜLLER^ANNA", "ISO_IR 100"}, {"cyrillic", "ИВАНОВА^МАРИЯ", "ISO_IR 144"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string path = makeImage(c.dir, c.name, c.charset);
    std::string host = gw.drives() + "/d/" + c.dir + "/P1/S1/R1/I1.dcm";
    // dcmodify -nb edits the host file in place without a backup. It adds a one-item sequence and
    // a 300-byte value to the file that the page then reads.
    ASSERT_EQ(runProgram({"dcmodify", "-nb", "-i", "(0008,1140)[0].(0008,1150)=1.2.840.10008.5.1.4.1.1.2", "-i",
                          "(0020,4000)=" + std::string(300, 'x'), host}),
              0);
    std::string page = view(path);
    // The patient name row, at depth class d0, must show the name exactly as given, whichever
    // character set the file declares.
    EXPECT_NE(page.find("<tr class=\"d0\"><td class=\"tag mono\">(0010,0010)</td><td class=\"vr mono\">PN</td>"
                        "<td class=\"name\">PatientName</td><td class=\"value\">" +
                        std::string(c.name) + "</td>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<tr class=\"d0\"><td class=\"tag mono\">(0008,1140)</td><td class=\"vr mono\">SQ</td>"
                        "<td class=\"name\">ReferencedImageSequence</td><td class=\"value\">(sequence of 1 item)</td>"),
              std::string::npos);
    // The element inside the sequence item is shown with class d2 rather than d0, so the page
    // marks it apart from the top-level rows.
    EXPECT_NE(page.find("<tr class=\"d2\"><td class=\"tag mono\">(0008,1150)</td>"), std::string::npos);
    // The 300-byte value shows only its first 256 bytes, followed by a note that gives the full
    // length of 300.
    EXPECT_NE(page.find("<td class=\"value\">" + std::string(256, 'x') + " <span class=\"note\">&hellip; (cut: 300 bytes in all)"),
              std::string::npos);
    // Pixel data shows only its size, 8192 bytes, and no content.
    EXPECT_NE(page.find("(7FE0,0010)</td><td class=\"vr mono\">OW</td><td class=\"name\">PixelData</td>"
                        "<td class=\"value\">(binary, 8192 bytes)</td>"),
              std::string::npos);
  }
}

TEST_F(HeaderView, PathsOutsideTheDrivesAndFilesThatAreNotDicom) {
  gw.dir().write("drives/d/notes.txt", "not DICOM");
  // A file on the drive that is not DICOM gets a message naming its path.
  EXPECT_NE(view("d:\\notes.txt").find("d:\\notes.txt cannot be read as a DICOM file"), std::string::npos);
  // These three paths are an absolute host path, one climbing out with "..", and a relative one.
  // Each must be refused by the kv2 check, with no header table on the page.
  for (const char* hostile : {"/etc/passwd", "d:\\..\\..\\etc\\passwd", "relative\\file.dcm"}) {
    std::string page = view(hostile);
    EXPECT_NE(page.find("Field kv2 refused"), std::string::npos) << hostile << "\n" << page;
    EXPECT_EQ(page.find("<table"), std::string::npos);
  }
}

}  // namespace
