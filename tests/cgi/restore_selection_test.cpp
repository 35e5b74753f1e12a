// restore_selection_test.cpp: the restore list file and table built from a
// backup root with marked, unmarked and empty backups.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace {

// Runs the synthetic data generator; true on success.
// The creation time of a directory as the restore list shows it.
std::string creationText(const std::string& hostPath) {
  struct statx sx;
  if (statx(AT_FDCWD, hostPath.c_str(), 0, STATX_BTIME | STATX_CTIME, &sx) != 0) return "?";
  time_t when = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_ctime.tv_sec;
  struct tm local;
  localtime_r(&when, &local);
  char text[64];
  strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);  // this test runs in the C locale
  return text;
}

class RestoreSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate();
    backupRoot = gw.drives() + "/d/Backup.MR.Root/Station2";
    std::filesystem::create_directories(backupRoot);
  }
  // A backup holding one DICOM file of the named patient.
  void makeBackup(const std::string& id, const std::string& patient, bool marked) {
    std::string generated = gw.dir().file("gen-" + id);
    ASSERT_TRUE(runQxgen({"--out", generated, "--patients", "1", "--studies", "1", "--series", "1", "--images", "1",
                          "--seed", "7", "--names", patient}));
    std::filesystem::create_directories(backupRoot + "/" + id);
    std::filesystem::copy_file(generated + "/P1/S1/R1/I1.dcm", backupRoot + "/" + id + "/IM000001.dcm");
    if (marked) gw.dir().write("drives/d/Backup.MR.Root/Station2/" + id + "/RestoreSelection.dat", "");
  }
  std::string listFile() const { return gw.conf("RestoreLocations.conf"); }
  GatewayFixture gw;
  std::string backupRoot;
};

TEST_F(RestoreSelectionTest, BackupsGiveListBlocksAndTableRows) {
  makeBackup("B1", "DOE^JOHN", false);
  makeBackup("B2", "ROE^JANE", true);
  std::filesystem::create_directories(backupRoot + "/B3");
  CgiResult r = gw.get("kv1=restore");
  std::string t1 = creationText(backupRoot + "/B1"), t2 = creationText(backupRoot + "/B2"),
              t3 = creationText(backupRoot + "/B3");
  EXPECT_EQ(readFile(listFile()),
            "[D:\\Backup.MR.Root\\Station2\\B1]\nCreation=" + t1 +
                "\nLoid=B1\nPatientName=DOE^JOHN\nRestoreSelection=FALSE\n"
                "[D:\\Backup.MR.Root\\Station2\\B2]\nCreation=" + t2 +
                "\nLoid=B2\nPatientName=ROE^JANE\nRestoreSelection=TRUE\n"
                "[D:\\Backup.MR.Root\\Station2\\B3]\nCreation=" + t3 + "\nLoid=B3\n");
  EXPECT_EQ(r.body(), "<HEADER_HTML>\n<RESTORE_HEADER>\n"
                      "<TR>\n<TD>" + t1 + "</TD>\n<TD>DOE^JOHN</TD>\n"
                      "<TD><input type=\"checkbox\" id=\"cb_B1\" name=\"cb_B1\" disabled aria-label=\"Not selected for "
                      "restore\"></TD>\n</TR>\n"
                      "<TR>\n<TD>" + t2 + "</TD>\n<TD>ROE^JANE</TD>\n"
                      "<TD><input type=\"checkbox\" id=\"cb_B2\" name=\"cb_B2\" checked=\"checked\" disabled "
                      "aria-label=\"Selected for restore\"></TD>\n</TR>\n"
                      "<TR>\n<TD>" + t3 + "</TD>\n</TR>\n"
                      "<RESTORE_FOOTER>\n<FOOTER_HTML>\n");
  // The layout of the time: "Thu Mar 06 09:15:00 2014".
  EXPECT_EQ(t1.size(), 24u);
}

TEST_F(RestoreSelectionTest, NonDicomFirstFileGivesAnEmptyPatientAndTraceLines) {
  gw.dir().write("drives/d/Backup.MR.Root/Station2/X1/a.txt", "not DICOM");
  CgiResult r = gw.get("kv1=restore", {{"QUORIN_TRACE", "1"}});
  EXPECT_NE(readFile(listFile()).find("\nLoid=X1\nPatientName=\nRestoreSelection=FALSE\n"), std::string::npos);
  EXPECT_NE(r.body().find("myFileList.size()=1<br>\nmyFileList[0].File=D:\\Backup.MR.Root\\Station2\\X1\n<br>"
                          "checkFile=D:\\Backup.MR.Root\\Station2\\X1\\RestoreSelection.dat\n"),
            std::string::npos)
      << r.body();
}

TEST_F(RestoreSelectionTest, MissingBackupRootGivesAnEmptyListAndTable) {
  std::filesystem::remove_all(gw.drives() + "/d/Backup.MR.Root");
  gw.writeConf("RestoreLocations.conf", "[old]\nCreation=x\n");
  CgiResult r = gw.get("kv1=restore");
  EXPECT_EQ(readFile(listFile()), "");
  EXPECT_EQ(r.body(), "<HEADER_HTML>\n<RESTORE_HEADER>\n<RESTORE_FOOTER>\n<FOOTER_HTML>\n");
}

TEST_F(RestoreSelectionTest, UnwritableListIsReportedAndNoStaleRowsShown) {
  std::filesystem::create_directories(backupRoot + "/B3");
  // A directory where the list file belongs: the new list cannot replace it.
  std::filesystem::create_directories(listFile());
  CgiResult r = gw.get("kv1=restore");
  const std::string body = r.body();
  EXPECT_EQ(body.rfind("<HEADER_HTML>\nCan't write the restore list d:\\HalvornRoot\\conf\\RestoreLocations.conf: ", 0), 0u)
      << body;
  EXPECT_NE(body.find("the directory d:\\HalvornRoot\\conf must be writable"), std::string::npos) << body;
  EXPECT_NE(body.find("<br>\n<RESTORE_HEADER>\n<RESTORE_FOOTER>\n<FOOTER_HTML>\n"), std::string::npos) << body;
  // No temporary file is left behind (the list's directory stands in its place).
  for (const auto& name : listDirectory(gw.root() + "/conf"))
    EXPECT_TRUE(name.find(".tmp") == std::string::npos && name.find("RestoreLocations.conf.") == std::string::npos)
        << name;
}

// The marker is the console's, not a file of the backup: the patient comes
// from the first other file, also when the images sort after the marker, and
// a backup holding nothing but the marker counts as one without files.
TEST_F(RestoreSelectionTest, TheMarkerIsNotAFileOfTheBackup) {
  makeBackup("B1", "DOE^JOHN", true);
  std::filesystem::rename(backupRoot + "/B1/IM000001.dcm", backupRoot + "/B1/ZZ000001.dcm");
  std::filesystem::create_directories(backupRoot + "/B2");
  gw.dir().write("drives/d/Backup.MR.Root/Station2/B2/RestoreSelection.dat", "");
  CgiResult r = gw.get("kv1=restore");
  std::string t1 = creationText(backupRoot + "/B1"), t2 = creationText(backupRoot + "/B2");
  EXPECT_EQ(readFile(listFile()),
            "[D:\\Backup.MR.Root\\Station2\\B1]\nCreation=" + t1 +
                "\nLoid=B1\nPatientName=DOE^JOHN\nRestoreSelection=TRUE\n"
                "[D:\\Backup.MR.Root\\Station2\\B2]\nCreation=" + t2 + "\nLoid=B2\n");
  EXPECT_NE(r.body().find("<TR>\n<TD>" + t2 + "</TD>\n</TR>\n"), std::string::npos) << r.body();
}

// The list replaces what stands under its name as a whole: a link planted
// there is replaced, not written through, and the file keeps its mode.
TEST_F(RestoreSelectionTest, ListReplacesALinkAndKeepsTheMode) {
  gw.dir().write("outside.txt", "untouched\n");
  std::filesystem::create_symlink(gw.dir().file("outside.txt"), listFile());
  gw.get("kv1=restore");
  EXPECT_EQ(readFile(gw.dir().file("outside.txt")), "untouched\n");
  EXPECT_FALSE(std::filesystem::is_symlink(listFile()));
  ASSERT_EQ(chmod(listFile().c_str(), 0600), 0);
  gw.get("kv1=restore");
  struct stat st {};
  ASSERT_EQ(stat(listFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
