// "View" of ticked series with the real dcm2pnm: one PNG per image in the
// image cache, made once; the picture lines in list order.
#include <sys/stat.h>

#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

bool isPng64x64(const std::string& hostFile) {
  std::string data = readFile(hostFile);
  if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0) return false;
  if (data.compare(12, 4, "IHDR") != 0) return false;
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 3]));
  };
  return be32(16) == 64 && be32(20) == 64;  // qxgen's default 64 x 64
}

struct timespec mtimeOf(const std::string& hostFile) {
  struct stat st {};
  stat(hostFile.c_str(), &st);
  return st.st_mtim;
}

using ActionsView = ActionsArchive;

// The picture line of an image: the picture and a link to its header.
// Its alt text names the patient, the series and the image's number.
std::string pictureLine(const std::string& sopUid, const std::string& gatewayPath, const std::string& alt) {
  return "<span class=\"pic\"><img src=ImageCache/" + sopUid + ".png alt=\"" + alt + "\"><a href=\"" +
         htmlEscape(programLink({{"kv1", "dcmhdr"}, {"kv2", gatewayPath}})) + "\">DICOM header</a></span>\n";
}

// The gateway path of a file below the fixture's directory at gatewayBase.
std::string gatewayPathOf(const std::string& hostFile, const std::string& hostBase, const std::string& gatewayBase) {
  std::string rel = hostFile.substr(hostBase.size() + 1);
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return gatewayBase + "\\" + rel;
}

TEST_F(ActionsView, TwoRowsMakeOnePngPerImageOnceAndInListOrder) {
  auto recs = records();
  ASSERT_EQ(recs.size(), 4u);
  auto bySeries = filesBySeries(archiveHost());
  // The cache directory is created when missing.
  std::filesystem::remove_all(fx.webRoot() + "/Quorin");

  std::string page = run("qryexdata=View&cb2=on&cb0=on");
  std::vector<std::string> expectedLines;
  for (int n : {2, 0}) {
    const auto& files = bySeries[recs[n].series_key];
    ASSERT_EQ(files.size(), 3u);
    std::string block = "Patient Name " + std::string(recs[n].patient_name) + ", Study " + recs[n].study_id +
                        ", Series " + std::to_string(recs[n].series_number) + "<br>\n";
    for (const auto& f : files) {  // qxgen's I1..I3 are also instance number order
      block += pictureLine(f.sopUid, gatewayPathOf(f.path, archiveHost(), "d:\\qx archive"),
                           htmlEscape("Patient " + std::string(recs[n].patient_name) + ", series " +
                                      std::to_string(recs[n].series_number) + ", image " +
                                      attributeOf(f.path, 0x0020, 0x0013)));
      EXPECT_TRUE(isPng64x64(cacheHost() + "/" + f.sopUid + ".png")) << f.sopUid;
    }
    block += "<p>Series load completed</p>\n";
    EXPECT_NE(page.find(block), std::string::npos) << block << "\n---\n" << page;
    expectedLines.push_back(block);
  }
  EXPECT_LT(page.find(expectedLines[0]), page.find(expectedLines[1]));
  EXPECT_EQ(listDirectory(cacheHost()).size(), 6u);
  EXPECT_EQ(page.find("can't invoke"), std::string::npos);

  // Second view: the same page, no conversion (the pictures keep their
  // times); a missing picture is made again, only that one.
  std::map<std::string, struct timespec> before;
  for (const auto& name : listDirectory(cacheHost())) before[name] = mtimeOf(cacheHost() + "/" + name);
  std::string removed = listDirectory(cacheHost())[0];
  std::filesystem::remove(cacheHost() + "/" + removed);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string again = run("qryexdata=View&cb2=on&cb0=on");
  EXPECT_EQ(again, page);
  for (const auto& [name, when] : before) {
    struct timespec now = mtimeOf(cacheHost() + "/" + name);
    bool same = now.tv_sec == when.tv_sec && now.tv_nsec == when.tv_nsec;
    EXPECT_EQ(same, name != removed) << name;
  }
  EXPECT_TRUE(isPng64x64(cacheHost() + "/" + removed));
}

TEST_F(ActionsView, MissingConverterIsReportedInPlaceOfEachPicture) {
  auto recs = records();
  auto bySeries = filesBySeries(archiveHost());
  const auto& files = bySeries[recs[1].series_key];
  ASSERT_EQ(files.size(), 3u);
  // install/bin only: no dcm2pnm on the PATH.
  std::string page = run("qryexdata=View&cb1=on", "0", {{"PATH", std::string(QX_SOURCE_DIR) + "/install/bin"}});
  for (const auto& f : files) {
    // The path with its blank is quoted, so it stays one argument.
    std::string relative = f.path.substr(archiveHost().size() + 1);
    std::replace(relative.begin(), relative.end(), '/', '\\');
    EXPECT_NE(page.find("can't invoke dcm2pnm +Wn +on &quot;d:\\qx archive\\" + relative +
                        "&quot; c:\\xampp\\htdocs\\Quorin\\ImageCache\\" + f.sopUid + ".png\n"),
              std::string::npos)
        << page;
  }
  // The picture line follows in every case: the browser shows a missing
  // picture where each image belongs.
  for (const auto& f : files) EXPECT_NE(page.find(".png\n<span class=\"pic\"><img src=ImageCache/" + f.sopUid + ".png alt="), std::string::npos) << page;
  EXPECT_EQ(countOf(page, "<img "), 3u);
  EXPECT_EQ(countOf(page, "<p>Series load completed</p>\n"), 0u);
  EXPECT_EQ(countOf(page, "<p class=\"failed\">Series view incomplete: 3 of 3 images have no picture</p>\n"), 1u);
}

// A converter that fails or leaves no PNG gives a line naming the image and
// no picture line; nothing half-made stays in the cache. A link planted in
// the cache under a picture's name is replaced, never written through.
TEST_F(ActionsView, FailedConversionsAreNamedAndLinksAreNotWrittenThrough) {
  auto recs = records();
  auto bySeries = filesBySeries(archiveHost());
  const auto& files = bySeries[recs[1].series_key];
  ASSERT_EQ(files.size(), 3u);
  struct Case {
    const char* script;
    const char* says;
  };
  const Case cases[] = {{"exit 3\n", "dcm2pnm ended with exit status 3"},
                        {"exit 0\n", "dcm2pnm left no picture"},
                        {"echo partial > \"$4\"; exit 0\n", "dcm2pnm left no picture"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    TempDir bin;
    bin.write("dcm2pnm", std::string("#!/bin/sh\n") + c.script);
    chmod(bin.file("dcm2pnm").c_str(), 0755);
    std::string page = run("qryexdata=View&cb1=on", "0", {{"PATH", bin.path() + ":/usr/bin:/bin"}});
    for (const auto& f : files) {
      std::string rel = f.path.substr(archiveHost().size() + 1);
      std::replace(rel.begin(), rel.end(), '/', '\\');
      EXPECT_EQ(countOf(page, "No picture of d:\\qx archive\\" + rel + ": " + c.says), 1u) << page;
    }
    EXPECT_EQ(countOf(page, "<img "), 0u);
    EXPECT_EQ(countOf(page, "Series view incomplete: 3 of 3 images have no picture"), 1u);
    EXPECT_TRUE(listDirectory(cacheHost()).empty());
  }

  TempDir outside;
  outside.write("victim", "keep me");
  const std::string planted = cacheHost() + "/" + files[0].sopUid + ".png";
  ASSERT_EQ(symlink(outside.file("victim").c_str(), planted.c_str()), 0);
  std::string page = run("qryexdata=View&cb1=on");
  EXPECT_EQ(countOf(page, "<img "), 3u) << page;
  EXPECT_EQ(readFile(outside.file("victim")), "keep me");
  EXPECT_TRUE(isPng64x64(planted));
  struct stat st {};
  ASSERT_EQ(lstat(planted.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(listDirectory(cacheHost()).size(), 3u);  // no temporary file left
}

TEST_F(ActionsView, DirectoryViewShowsTheFirstMatchWithoutCompletionLine) {
  makeMedium();
  auto bySeries = filesBySeries(mediumHost());
  ASSERT_EQ(bySeries.size(), 4u);
  const auto& [key, files] = *bySeries.begin();
  std::string page = run("qrycddata=View&fs=" + urlEncode("d:\\qx medium") + "&cb_" + key + "=on&cb_1.2.9=on", "1");
  EXPECT_NE(page.find("Loading images from d:\\qx medium...<BR>\n"), std::string::npos);
  EXPECT_NE(page.find("Fit " + key + "<br>\n"), std::string::npos);
  for (const auto& f : files) {
    EXPECT_NE(page.find(pictureLine(f.sopUid, gatewayPathOf(f.path, mediumHost(), "d:\\qx medium"),
                                      "Image " + attributeOf(f.path, 0x0020, 0x0013))), std::string::npos)
        << page;
    EXPECT_TRUE(isPng64x64(cacheHost() + "/" + f.sopUid + ".png"));
  }
  EXPECT_EQ(countOf(page, "<img src="), files.size());
  // The unknown key is compared with every series and fits none.
  EXPECT_EQ(countOf(page, "with 1.2.9<br>\n"), 4u);
  EXPECT_EQ(page.find("completed"), std::string::npos);
}

}  // namespace
}  // namespace actions_test
