// "Export" of ticked series: every image's file copied byte for byte under
// its SOP Instance UID, once; and copyFile's own failures, in-process.
#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "actions/actions.h"
#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

using ActionsExport = ActionsArchive;

std::string gatewayRelative(const std::string& hostFile, const std::string& hostBase, const std::string& gwBase) {
  std::string rel = hostFile.substr(hostBase.size() + 1);
  std::replace(rel.begin(), rel.end(), '/', '\\');
  return gwBase + "\\" + rel;
}

TEST_F(ActionsExport, EveryImageIsCopiedByteIdenticalAndOnlyOnce) {
  auto recs = records();
  auto bySeries = filesBySeries(archiveHost());
  std::string query = "qryexdata=Export&cb3=on&cb1=on&export_path=" + urlEncode("d:\\qx export");
  std::string page = run(query);
  std::string outHost = fx.drives() + "/d/qx export";
  size_t expected = 0;
  for (int n : {3, 1}) {
    const auto& files = bySeries[recs[n].series_key];
    ASSERT_EQ(files.size(), 3u);
    std::string block;
    for (const auto& f : files) {
      std::string target = "d:\\qx export\\" + f.sopUid + ".dcm";
      block += "Copy " + gatewayRelative(f.path, archiveHost(), "d:\\qx archive") + " to " + target + "<br>\n";
      EXPECT_EQ(readFile(outHost + "/" + f.sopUid + ".dcm"), readFile(f.path)) << f.sopUid;
      ++expected;
    }
    block += "<p>Series copy completed</p>\n";
    EXPECT_NE(page.find(block), std::string::npos) << block << "\n---\n" << page;
  }
  EXPECT_EQ(listDirectory(outHost).size(), expected);  // no temporary files left
  mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat((outHost + "/" + bySeries[recs[1].series_key][0].sopUid + ".dcm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "umask " << mask;
  EXPECT_EQ(page.find("Patient Name"), std::string::npos);  // a trace line for export
  EXPECT_EQ(page.find("can't copy"), std::string::npos);

  // Second export: nothing copied, a changed file is kept as it is.
  std::string kept = outHost + "/" + bySeries[recs[3].series_key][0].sopUid + ".dcm";
  { std::ofstream(kept, std::ios::binary | std::ios::trunc) << "operator's own file"; }
  // File names ignore case: a copy renamed to ".DCM" still counts as there.
  std::string renamed = outHost + "/" + bySeries[recs[1].series_key][2].sopUid;
  std::filesystem::rename(renamed + ".dcm", renamed + ".DCM");
  std::string again = run(query, "1");
  EXPECT_EQ(countOf(again, "Copy "), 0u);
  EXPECT_FALSE(fileExists(renamed + ".dcm"));
  EXPECT_EQ(countOf(again, "<p>Series copy completed</p>\n"), 2u);
  EXPECT_EQ(readFile(kept), "operator's own file");
  EXPECT_NE(again.find("Patient Name " + std::string(recs[3].patient_name) + ", Study " + recs[3].study_id +
                       ", Series " + std::to_string(recs[3].series_number) + "<br>\nLoading images from Archive One...<BR>\n"),
            std::string::npos);
}

// The missing levels of the target are made; a second export says how many
// files were there already; a level that cannot be made ends red with the
// count.
TEST_F(ActionsExport, MissingLevelsAreMadeAndFailuresEndRed) {
  std::string page = run("qryexdata=Export&cb0=on&export_path=" + urlEncode("d:\\Export\\a\\b\\c"));
  EXPECT_EQ(countOf(page, "<p>Series copy completed</p>\n"), 1u) << page;
  EXPECT_EQ(listDirectory(fx.drives() + "/d/Export/a/b/c").size(), 3u);
  std::string again = run("qryexdata=Export&cb0=on&export_path=" + urlEncode("d:\\Export\\a\\b\\c"));
  EXPECT_EQ(countOf(again, "Copy "), 0u);
  EXPECT_NE(again.find("<p>Series copy completed</p>\n<p class=\"message\">3 files were already in "
                       "d:\\Export\\a\\b\\c and were not copied again.</p>\n"),
            std::string::npos)
      << again;
  // The summary does not count files found there as copied.
  EXPECT_NE(again.find("<p class=\"summary ok\">Export completed: 0 images of 1 series copied, 3 already there "
                       "and not copied again.</p>"),
            std::string::npos)
      << again;

  fx.dir().write("drives/d/blocked", "a file where a directory should be");
  std::string blocked = run("qryexdata=Export&cb0=on&export_path=" + urlEncode("d:\\blocked\\deeper"));
  EXPECT_EQ(countOf(blocked, "can't copy d:\\qx archive\\"), 3u);
  EXPECT_EQ(countOf(blocked, "<p>Series copy completed</p>\n"), 0u);
  EXPECT_EQ(countOf(blocked, "<p class=\"failed\">Series copy failed: 3 of 3 files not copied</p>\n"), 1u);
  EXPECT_EQ(readFile(fx.drives() + "/d/blocked"), "a file where a directory should be");
}

TEST_F(ActionsExport, OverlongTargetsAreRefusedNotCut) {
  std::string longDir = "d:\\" + std::string(480, 'x');
  std::string page = run("qryexdata=Export&cb0=on&export_path=" + urlEncode(longDir));
  EXPECT_EQ(countOf(page, "Field export_path refused: the path has 483 characters, more than 259<br>\n"), 1u)
      << page;
  EXPECT_EQ(countOf(page, "Copy "), 0u);
}

TEST_F(ActionsExport, DirectoryExportNamesFilesAfterEachFilesOwnUid) {
  makeMedium();
  auto before = filesBySeries(mediumHost());
  const std::string key = std::next(before.begin())->first;
  // The first file gets a UID of its own after the DICOMDIR was written: the
  // medium's directory still holds the old one.
  const std::string changed = std::next(before.begin())->second[0].path;
  ASSERT_EQ(runProgram({"dcmodify", "-nb", "-m", "(0008,0018)=1.2.826.0.1.99", changed}), 0);
  const auto files = filesBySeries(mediumHost())[key];
  ASSERT_EQ(files[0].sopUid, "1.2.826.0.1.99");
  std::string query = "qrycddata=Export&fs=" + urlEncode("d:\\qx medium") + "&cb_" + key +
                      "=on&export_path=" + urlEncode("d:\\cd export");
  std::string page = run(query, "1");
  std::string outHost = fx.drives() + "/d/cd export";
  for (const auto& f : files) {
    std::string source = gatewayRelative(f.path, mediumHost(), "d:\\qx medium");
    std::string target = "d:\\cd export\\" + f.sopUid + ".dcm";
    EXPECT_NE(page.find("Check " + source + " to " + target + "<br>\nCopy " + source + " to " + target + "<br>\n"),
              std::string::npos)
        << page;
    EXPECT_EQ(readFile(outHost + "/" + f.sopUid + ".dcm"), readFile(f.path));
  }
  EXPECT_EQ(listDirectory(outHost).size(), files.size());
  EXPECT_EQ(page.find("Comparing"), std::string::npos);  // no comparison traces here
  EXPECT_EQ(countOf(page, "<p>Series copy completed</p>\n"), 1u);

  std::string again = run(query, "1");
  EXPECT_EQ(countOf(again, "Check "), files.size());
  EXPECT_EQ(countOf(again, "Copy "), 0u);
}

// copyFile in this process: its messages, and that a copy either completes
// or leaves nothing under the destination's name.
class ActionsCopyFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::string pageText(FILE* page) {
    fflush(page);
    rewind(page);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, page)) > 0) text.append(buf, n);
    return text;
  }
};

TEST_F(ActionsCopyFile, MessagesOfEachFailure) {
  dir.write("src.bin", std::string(5000, 'a'));
  struct Case {
    std::string source, destination, message;
  } cases[] = {
      {dir.file("src.bin"), "", "copyFile>>undefined destination for copy of " + dir.file("src.bin") + "\n"},
      {dir.file("missing.bin"), dir.file("out1.bin"),
       "copyFile>>Mapping of file '" + dir.file("missing.bin") + "' failed, status is 0\n"},
      {dir.file("src.bin"), dir.file("no/such/dir/out.bin"),
       "copyFile>>Can't open file '" + dir.file("no/such/dir/out.bin") + "'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FILE* page = tmpfile();
    EXPECT_FALSE(copyFile(page, c.source.c_str(), c.destination.c_str()));
    EXPECT_EQ(pageText(page), c.message);
    fclose(page);
  }
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"src.bin"});

  FILE* page = tmpfile();
  EXPECT_TRUE(copyFile(page, dir.file("src.bin").c_str(), dir.file("copy.bin").c_str()));
  EXPECT_EQ(pageText(page), "");
  fclose(page);
  EXPECT_EQ(readFile(dir.file("copy.bin")), std::string(5000, 'a'));
}

TEST_F(ActionsCopyFile, AShortWriteIsAFailureAndLeavesNoFile) {
  dir.write("big.bin", std::string(200000, 'b'));
  // The file size limit makes write() stop short with EFBIG (the signal it
  // would raise is ignored for the duration).
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 65536;
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  FILE* page = tmpfile();
  bool copied = copyFile(page, dir.file("big.bin").c_str(), dir.file("out.bin").c_str());
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(copied);
  std::string text = pageText(page);
  fclose(page);
  EXPECT_NE(text.find("copyFile>>Short write to '" + dir.file("out.bin") + "': 65536 of 200000 bytes"),
            std::string::npos)
      << text;
  EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"big.bin"});
}

// A name taken meanwhile (a file, or a link planted to point elsewhere) is
// left as it is: the copy is made under a fresh name and never given a name
// that exists, so nothing is written through the link.
TEST_F(ActionsCopyFile, TakenDestinationIsLeftAloneAndNothingIsWrittenThroughALink) {
  dir.write("src.bin", std::string(3000, 's'));
  dir.write("victim.txt", "kept");
  ASSERT_EQ(symlink(dir.file("victim.txt").c_str(), dir.file("link.dcm").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("absent.txt").c_str(), dir.file("dangling.dcm").c_str()), 0);
  for (const char* name : {"link.dcm", "dangling.dcm", "victim.txt"}) {
    SCOPED_TRACE(name);
    FILE* page = tmpfile();
    EXPECT_FALSE(copyFileIntoListedDirectory(page, dir.file("src.bin").c_str(), dir.path(), name, dir.file(name)));
    EXPECT_EQ(pageText(page), "copyFile>>Can't open file '" + dir.file(name) + "'\n");
    fclose(page);
  }
  EXPECT_EQ(readFile(dir.file("victim.txt")), "kept");
  EXPECT_FALSE(fileExists(dir.file("absent.txt")));
  EXPECT_EQ(listDirectory(dir.path()),
            (std::vector<std::string>{"dangling.dcm", "link.dcm", "src.bin", "victim.txt"}));
  FILE* page = tmpfile();
  EXPECT_TRUE(
      copyFileIntoListedDirectory(page, dir.file("src.bin").c_str(), dir.path(), "new.dcm", dir.file("new.dcm")));
  fclose(page);
  EXPECT_EQ(readFile(dir.file("new.dcm")), std::string(3000, 's'));
}

}  // namespace
}  // namespace actions_test
