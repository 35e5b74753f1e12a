// dicomdb_medium_export_test.cpp: a medium whose DICOMDIR points outside
// itself ("..", a link out): the filesystem query names the skipped
// references, and Export copies only the medium's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// Letters, digits, '.', '-' and '_' pass unchanged; every other byte becomes %XX in uppercase hex.
// For example, a backslash (0x5C) becomes %5C and a space becomes %20.
std::string urlEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else out += std::string("%") + hex[c >> 4] + hex[c & 15];
  }
  return out;
}

// Replaces a file reference of the DICOMDIR by another of the same length
// (padded with blanks), so that no record offset moves.
void patchReference(const std::string& dicomdir, const std::string& from, std::string to) {
  std::string bytes = readFile(dicomdir);
  // Searching with the trailing blank matches only a reference that ends at that point in the
  // file.
  std::string padded = from + " ";
  ASSERT_LE(to.size(), padded.size());
  // Padding to = with blanks up to the length of from plus one keeps the DICOMDIR the same size,
  // so no record offset moves.
  to.resize(padded.size(), ' ');
  size_t at = bytes.find(padded);
  ASSERT_NE(std::string::npos, at) << from;
  bytes.replace(at, padded.size(), to);
  // Rewrites the whole file with the patched bytes.
  std::ofstream(dicomdir, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(DicomdbMediumExport, ReferencesOutsideTheMediumAreNeitherListedNorCopied) {
  GatewayFixture gw;
  gw.writeMarkerTemplate();
  std::string medium = gw.drives() + "/d/Media/CD2";
  ASSERT_TRUE(runQxgen({"--out", medium, "--patients", "1", "--studies", "1", "--series", "1", "--images", "3",
                        "--seed", "9", "--medium-names"}));
  ASSERT_EQ(0, runProgram({"dcmmkdir", "+r", "+id", medium, "+D", medium + "/DICOMDIR"}));
  gw.dir().write("secret.txt", "SECRET OUTSIDE THE MEDIUM\n");
  // OUTLINK lies inside the medium but points to a file outside it.
  fs::create_symlink(gw.dir().file("secret.txt"), medium + "/OUTLINK");
  // Two of the three references are redirected outside the medium. The page names the first one
  // and counts the other as "1 more".
  patchReference(medium + "/DICOMDIR", "P0000001\\S0000001\\R0000001\\I0000001", "..\\..\\..\\etc\\passwd");
  patchReference(medium + "/DICOMDIR", "P0000001\\S0000001\\R0000001\\I0000002", "OUTLINK");
  const std::string line = "DICOMDIR reference ..\\..\\..\\etc\\passwd points outside the medium: skipped (and 1 more)";

  std::string listed = gw.get("qryexcd=1&fs=" + urlEncode("d:\\Media\\CD2")).body();
  EXPECT_NE(std::string::npos, listed.find(line)) << listed;
  // The key is whatever follows the first id="cb_" up to the closing quote. It is sent back as the
  // check box cb_<key>.
  size_t id = listed.find("id=\"cb_");
  ASSERT_NE(std::string::npos, id) << listed;
  std::string key = listed.substr(id + 7, listed.find('"', id + 7) - id - 7);

  std::string exported = gw.get("qrycddata=Export&fs=" + urlEncode("d:\\Media\\CD2") + "&cb_" + key +
                                "=on&export_path=" + urlEncode("d:\\cd export"))
                             .body();
  EXPECT_NE(std::string::npos, exported.find(line)) << exported;
  std::string out = gw.drives() + "/d/cd export";
  // Only I0000003 still points inside the medium, so the export must hold exactly that one file
  // with the same bytes.
  ASSERT_EQ(1u, listDirectory(out).size()) << exported;
  EXPECT_EQ(readFile(medium + "/P0000001/S0000001/R0000001/I0000003"), readFile(out + "/" + listDirectory(out)[0]));
  EXPECT_EQ(std::string::npos, exported.find("passwd\\")) << exported;
  EXPECT_EQ(std::string::npos, exported.find("OUTLINK")) << exported;
}

}  // namespace
