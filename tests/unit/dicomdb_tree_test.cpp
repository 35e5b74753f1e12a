// dicomdb_tree_test.cpp: the database of generated directories: hierarchy,
// order, fields, paths, options and index handling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "dicomdb_testing.h"
#include "harness.h"
#include "toolkit/dicom_module.h"
#include "toolkit/dicomdb.h"

using namespace dicomdb_testing;
namespace fs = std::filesystem;

namespace {

// The index file the database keeps inside a scanned directory; tests check whether it appears and
// whether hidden files other than it are left behind.
const char kIndex[] = ".qxportal-index.sqlite";

// Each test gets its own TempDir, and the suite points the loader at the built module once before
// any test runs.
class DicomdbTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useBuiltModule(); }
  TempDir tmp;
};

// Builds the path qxgen writes for one image, numbered from 1 at each level: image(dir, 2, 2, 3,
// 1) gives dir/P2/S2/R3/I1.dcm.
std::string image(const std::string& dir, int p, int s, int r, int i) {
  return dir + "/P" + std::to_string(p) + "/S" + std::to_string(s) + "/R" + std::to_string(r) + "/I" +
         std::to_string(i) + ".dcm";
}

// Runs fn in a child process and returns its exit status (a process of its
// own sees whether the module gets loaded).
template <class Fn>
int inChild(Fn fn) {
  // Flushing before the fork keeps output buffered in the parent from being written a second time
  // by the child.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit ends the child without running atexit handlers or static destructors, so the child's
  // exit code is fn's result alone.
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal yields -1, which no exit code in 0..255 can be mistaken for.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 3 patients, 2 studies each, 3 series each and 4 images each give 3*2*3*4 = 72 images; with no
// index yet, every one of them is parsed on the first open.
TEST_F(DicomdbTreeTest, HierarchyAndOrder) {
  std::string dir = tmp.file("db");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "3", "--studies", "2", "--series", "3", "--images", "4", "--seed", "5",
                           "--names", "ZED^A,ALPHA^B,MID^C", "--study-date", "20231230"}));
  DicomDB db(dir.c_str());
  EXPECT_STREQ("", db.problem());
  EXPECT_EQ(72, db.GetEntries());
  EXPECT_EQ(72, db.parsedFileCount());
  EXPECT_FALSE(db.indexInMemory());
  EXPECT_TRUE(fileExists(dir + "/" + kIndex));

  db_patient_list_tag patients{};
  ASSERT_EQ(3, db.FindPatients(&patients));
  // Patients come out sorted by name: ALPHA^B was the second name given, so it belongs to patient
  // 2 and carries the id QX5-2.
  EXPECT_STREQ("ALPHA^B", patients.entries[0].patient_name);
  EXPECT_STREQ("QX5-2", patients.entries[0].patient_id);
  EXPECT_STREQ("MID^C", patients.entries[1].patient_name);
  EXPECT_STREQ("ZED^A", patients.entries[2].patient_name);

  // Patient 2 has the studies 3 and 4 (dates count over all patients).
  db_study_list_tag studies{};
  // Dates step one day per study over all patients from 20231230: patient 1 gets 20231230 and
  // 20231231, patient 2 gets 20240101 and 20240102, across the year's end.
  ASSERT_EQ(2, db.FindStudies(&patients.entries[0], &studies));
  EXPECT_STREQ("20240101", studies.entries[0].study_date);
  EXPECT_STREQ("20240102", studies.entries[1].study_date);
  EXPECT_STREQ("QX STUDY 1", studies.entries[0].study_description);
  EXPECT_STREQ("1", studies.entries[0].study_id);
  EXPECT_STREQ("2", studies.entries[1].study_id);

  db_series_list_tag series{};
  ASSERT_EQ(3, db.FindSeries(&studies.entries[1], &series));
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(r + 1, series.entries[r].series_number);
    EXPECT_EQ("QX SERIES " + std::to_string(r + 1) + " CT", series.entries[r].series_description);
    EXPECT_STREQ("CT", series.entries[r].modality);
  }

  db_image_list_tag images{};
  ASSERT_EQ(4, db.FindImages(&series.entries[2], &images));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(i + 1, images.entries[i].instance_number);
    // The configured directory keeps its own slashes, while the components below it are joined
    // with backslashes.
    EXPECT_EQ(dir + "\\P2\\S2\\R3\\I" + std::to_string(i + 1) + ".dcm", images.entries[i].file_path);
  }
  // The instance key is the SOP Instance UID, as the file says.
  DicomImage file;
  // The file is read again with the module's own reader, so the key is checked against the file
  // and not against the index.
  ASSERT_TRUE(file.open(image(dir, 2, 2, 3, 1).c_str()));
  char uid[128] = "";
  ASSERT_TRUE(file.getAt(0x0008, 0x0018, uid, sizeof uid));
  EXPECT_STREQ(uid, images.entries[0].instance_key);

  freePatientList(&patients);
  freeStudyList(&studies);
  freeSeriesList(&series);
  freeImageList(&images);
  // Freeing leaves the list empty, with a null array and zero capacity, so it can be filled again.
  EXPECT_EQ(nullptr, patients.entries);
  EXPECT_EQ(0, patients.capacity);
}

TEST_F(DicomdbTreeTest, PatientFieldsAndSecondOpenReadsTheIndexOnly) {
  std::string dir = tmp.file("db");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "2", "--studies", "1", "--series", "1", "--images", "2", "--seed", "9",
                           "--modality", "MR"}));
  std::vector<std::string> first;
  {
    DicomDB db(dir.c_str());
    first = flatten(db);
  }
  // flatten gives one line per entry: 2 patients, 2 studies, 2 series and 4 images make 10 lines.
  ASSERT_EQ(2u + 2u + 2u + 4u, first.size());
  // The patient id prefix follows the seed, here QX9-.
  EXPECT_NE(std::string::npos, first[0].find("|QX9-"));
  EXPECT_NE(std::string::npos, first[2].find("|MR"));

  // A plain open of an existing index, in a fresh process, neither parses
  // nor loads the module.
  std::string text;
  // qxdb prints a status line and then the tree in flatten's format; everything after the first
  // newline must match the lines read in this process exactly.
  ASSERT_EQ(0, runProgram({QX_BUILD_DIR "/qxdb", dir, "--tree"}, &text));
  // A position of 0 means the output begins with this status text.
  EXPECT_EQ(0u, text.find("entries=4 parsed=0 skipped=0 memory=0 module=0 ")) << text;
  std::string tree;
  for (const std::string& line : first) tree += line + "\n";
  EXPECT_EQ(tree, text.substr(text.find('\n') + 1));
}

TEST_F(DicomdbTreeTest, NamesComeOutAsUtf8FromEachCharacterSet) {
  struct Case {
    const char* charset;
    const char* name;
  } cases[] = {
      {"ISO_IR 100", "MÜLLER^ANNA"},
      {"ISO_IR 144", "ИВАНОВ^ИВАН"},
      {"ISO_IR 126", "ΠΑΠΑΔΟΠΟΥΛΟΣ^ΓΙΩΡΓΟΣ"},
      {"ISO_IR 192", "王^小東"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charset);
    // Characters 7 and 8 of the character set name tell the cases apart: "ISO_IR 100" gives
    // "cs10", and 144, 126 and 192 give "cs14", "cs12" and "cs19".
    std::string dir = tmp.file(std::string("cs") + c.charset[7] + c.charset[8]);
    ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "1", "--seed",
                             "1", "--names", c.name, "--charset", c.charset}));
    DicomDB db(dir.c_str());
    db_patient_list_tag patients{};
    ASSERT_EQ(1, db.FindPatients(&patients));
    // Whatever the file's character set, the name the database holds and the name the file reader
    // returns are both the UTF-8 text that was given.
    EXPECT_STREQ(c.name, patients.entries[0].patient_name);
    DicomImage file;
    ASSERT_TRUE(file.open(image(dir, 1, 1, 1, 1).c_str()));
    char name[80] = "";
    ASSERT_TRUE(file.getAt(0x0010, 0x0010, name, sizeof name));
    EXPECT_STREQ(c.name, name);
    freePatientList(&patients);
  }
}

TEST_F(DicomdbTreeTest, LongNamesAreCutAtACharacterBoundary) {
  std::string dir = tmp.file("long");
  std::string name;
  for (int i = 0; i < 60; ++i) name += "Ü";  // 120 bytes
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "1", "--seed", "1",
                           "--names", name}));
  DicomDB db(dir.c_str());
  db_patient_list_tag patients{};
  ASSERT_EQ(1, db.FindPatients(&patients));
  EXPECT_EQ(name.substr(0, 78), patients.entries[0].patient_name);  // 39 characters of 2 bytes fit in 79
  DicomImage file;
  ASSERT_TRUE(file.open(image(dir, 1, 1, 1, 1).c_str()));
  char small[8];
  // Filling with 'x' makes a missing terminator or a stray byte show up in the comparison.
  memset(small, 'x', sizeof small);
  ASSERT_TRUE(file.getAt(0x0010, 0x0010, small, sizeof small));
  EXPECT_STREQ("ÜÜÜ", small);  // 7 bytes of room: three whole characters
  freePatientList(&patients);
}

TEST_F(DicomdbTreeTest, PathsThatDoNotFitAreLeftOutAndCounted) {
  std::string dir = tmp.file("p");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "10", "--seed", "1"}));
  // The directory as configured, padded with "./" components to 251
  // characters: "\P1\S1\R1\I9.dcm" ends at 267, "\P1\S1\R1\I10.dcm" at 268.
  std::string configured = dir;
  while (configured.size() + 2 <= 251) configured += "/.";
  if (configured.size() < 251) configured.insert(dir.size(), "/");  // "//" reads as one separator
  // Pairs of "/." fill the path up to 251; when the gap is odd, one extra "/" after the directory
  // makes up the last character.
  ASSERT_EQ(251u, configured.size());
  DicomDB db(configured.c_str());
  // Only I10 has a path past 267 characters, so exactly one image is skipped and 9 remain.
  EXPECT_EQ(1, db.skippedPathCount());
  EXPECT_EQ(9, db.GetEntries());
  EXPECT_NE(std::string::npos, std::string(db.problem()).find("1 image(s) left out"));
  std::vector<std::string> lines = flatten(db);
  int images = 0;
  for (const std::string& line : lines) {
    if (line.rfind("      ", 0) != 0) continue;
    ++images;
    // The file path is the last field, after the final '|', and no path that was kept may be
    // longer than 267 characters.
    EXPECT_LE(line.size() - line.rfind('|') - 1, 267u);
    EXPECT_EQ(std::string::npos, line.find("I10.dcm"));
  }
  EXPECT_EQ(9, images);
}

TEST_F(DicomdbTreeTest, RescanParsesOnlyChangedAndNewFiles) {
  std::string dir = tmp.file("r");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "2", "--studies", "1", "--series", "2", "--images", "5", "--seed", "3"}));
  { DicomDB db(dir.c_str()); ASSERT_EQ(20, db.parsedFileCount()); }

  // Change one file's content, another's time only; add one; remove one.
  ASSERT_EQ(0, qxgen(tmp.file("other"), {"--patients", "1", "--studies", "1", "--series", "1", "--images", "1",
                                         "--seed", "4", "--names", "NEW^PATIENT"}));
  // The added file comes from another generated tree, so it brings in the new patient.
  fs::copy_file(image(tmp.file("other"), 1, 1, 1, 1), dir + "/added.dcm");
  // Overwriting gives this file other content under the same name.
  fs::copy_file(image(tmp.file("other"), 1, 1, 1, 1), image(dir, 1, 1, 1, 1), fs::copy_options::overwrite_existing);
  // UTIME_OMIT leaves the access time as it is; only the modification time moves, to 1000000000.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, image(dir, 2, 1, 2, 3).c_str(), times, 0));
  // A removed file needs no parse, so the changes take 3 parses: the new content, the new time and
  // the added file.
  fs::remove(image(dir, 2, 1, 2, 5));

  std::vector<std::string> lines;
  {
    // Just built, every directory is listed again at the next open (its
    // time may not have settled): the plain open sees all three changes.
    DicomDB plain(dir.c_str());
    EXPECT_EQ(3, plain.parsedFileCount());
    // 20 images, less the one removed, plus the one added, is still 20.
    EXPECT_EQ(20, plain.GetEntries());
    lines = flatten(plain);
  }
  // Once the changes have been taken in, an open with "-r" parses nothing and gives the same tree.
  DicomDB db(dir.c_str(), "-r");
  EXPECT_EQ(0, db.parsedFileCount());
  EXPECT_EQ(20, db.GetEntries());
  EXPECT_EQ(lines, flatten(db));
  // The new patient is found by its line prefix, and the count below runs from there to the end of
  // the lines.
  auto patient = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("NEW^PATIENT|", 0) == 0; });
  ASSERT_NE(lines.end(), patient);
  // Its two images: the added file and the overwritten one (the same UIDs).
  EXPECT_EQ(2, std::count_if(patient, lines.end(), [&](const std::string& l) {
              return l.find("added.dcm") != std::string::npos || l.find("\\P1\\S1\\R1\\I1.dcm") != std::string::npos;
            }));
  DicomDB again(dir.c_str(), "-r");
  EXPECT_EQ(0, again.parsedFileCount());
  EXPECT_EQ(lines, flatten(again));
  // No temporary index is left behind.
  for (const std::string& name : listDirectory(dir))
    EXPECT_TRUE(name == kIndex || name == std::string(kIndex) + "-journal" || name[0] != '.') << name;
}

TEST_F(DicomdbTreeTest, BrokenAndForeignFilesAreSkipped) {
  std::string dir = tmp.file("b");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "3", "--seed", "2"}));
  std::string good = readFile(image(dir, 1, 1, 1, 1));
  tmp.write("b/notes.txt", "not DICOM at all\n");
  tmp.write("b/empty.dcm", "");
  tmp.write("b/head.dcm", good.substr(0, 200));  // cut inside the meta header
  tmp.write("b/junk.dcm", std::string(128, '\0') + "DICM" + std::string(300, '\xff'));
  // Directory records whose type makes the DICOM library throw.
  std::string throwing = readFile(std::string(QX_SOURCE_DIR) + "/fuzz/corpus/fuzz_dicom_header/crash_dirrecord_type_out_of_range");
  ASSERT_FALSE(throwing.empty());
  tmp.write("b/records.dcm", throwing);
  DicomDB db(dir.c_str());
  // Only the 3 generated images become entries, but all 8 files are parsed: the 3 images and the 5
  // files written above, which means failed attempts are counted too.
  EXPECT_EQ(3, db.GetEntries());
  EXPECT_EQ(8, db.parsedFileCount());
  // The same bytes as a medium's DICOMDIR: a problem text, no entries.
  tmp.write("m/DICOMDIR", throwing);
  // In "DD" mode, the same throwing bytes as the medium's DICOMDIR give no entries and a problem
  // text that names the DICOMDIR.
  DicomDB medium(tmp.file("m").c_str(), "DD");
  EXPECT_EQ(0, medium.GetEntries());
  EXPECT_NE(std::string(medium.problem()).find("DICOMDIR"), std::string::npos) << medium.problem();
}

TEST_F(DicomdbTreeTest, OptionsAndUnusableDirectories) {
  std::string dir = tmp.file("o");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "2", "--seed", "2"}));
  {
    // With "-idx", nothing is listed and no index file is written.
    DicomDB idx(dir.c_str(), "-idx");
    db_patient_list_tag patients{};
    EXPECT_EQ(0, idx.FindPatients(&patients));
    EXPECT_EQ(0, idx.GetEntries());
    EXPECT_FALSE(fileExists(dir + "/" + kIndex));
  }
  const struct {
    std::string directory;
    std::string problem;
  } unusable[] = {
      {tmp.file("nothing-here"), "Database directory " + tmp.file("nothing-here") + " not found"},
      {"", ""},
      {tmp.file("o/P1/S1/R1/I1.dcm"), "Database directory " + tmp.file("o/P1/S1/R1/I1.dcm") + " is not a directory"},
  };
  // Each unusable directory gives no patients, no entries and exactly the expected problem text;
  // an empty path gives an empty text.
  for (const auto& c : unusable) {
    DicomDB db(c.directory.c_str());
    db_patient_list_tag patients{};
    EXPECT_EQ(0, db.FindPatients(&patients));
    EXPECT_EQ(0, db.GetEntries());
    EXPECT_EQ(c.problem, db.problem());
  }
  fs::create_directory(tmp.file("empty"));
  // An existing but empty directory gives no entries and is not a problem.
  DicomDB empty(tmp.file("empty").c_str());
  EXPECT_EQ(0, empty.GetEntries());
  EXPECT_STREQ("", empty.problem());
  // Null lists and entries are refused, not dereferenced.
  DicomDB db(dir.c_str());
  db_study_list_tag studies{};
  EXPECT_EQ(0, db.FindPatients(nullptr));
  EXPECT_EQ(0, db.FindStudies(nullptr, &studies));
}

// Makes levels nested directories of 250-character names below dir, each
// created relative to the one above: the deepest paths exceed PATH_MAX, so
// no process, root included, can open them by path.
void makeDeepDirectories(const std::string& dir, int levels) {
  // Each level adds 251 characters, its name and a separator, so 20 levels come to more than 5000
  // characters below dir.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(250, 'd');
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
    // The child is opened before the parent is closed, so that each mkdirat works with a short
    // relative name.
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(fd);
}

// Removes what makeDeepDirectories made, again relative to each level.
void removeDeepDirectories(int parent, const std::string& name) {
  // The recursion removes the deepest level first and stops at the level below the deepest, where
  // openat fails; a directory is unlinked only after its children are gone.
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  const std::string child(250, 'd');
  removeDeepDirectories(fd, child);
  close(fd);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST_F(DicomdbTreeTest, DirectoryThatCannotBeOpenedIsNamed) {
  std::string dir = tmp.file("deep");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "2", "--seed", "2"}));
  makeDeepDirectories(dir, 20);
  {
    DicomDB db(dir.c_str());
    // The unreadable branch holds no images, so the two generated ones are still found.
    EXPECT_EQ(2, db.GetEntries());
    std::string problem = db.problem();
    // The problem text names the deep directory, starting with the configured path and the first
    // 250-character level, joined with backslashes.
    EXPECT_EQ(0u, problem.find("Directory " + dir + "\\" + std::string(250, 'd') + "\\")) << problem;
    EXPECT_NE(std::string::npos, problem.find(" could not be read")) << problem;
  }
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // The directories are removed relative to each level, because their full paths are too long to
  // use.
  removeDeepDirectories(fd, std::string(250, 'd'));
  close(fd);
}

TEST_F(DicomdbTreeTest, ReadOnlyDirectoryKeepsTheIndexInMemory) {
  std::string dir = tmp.file("ro");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "2", "--images", "2", "--seed", "2"}));
  // The unprivileged user must be able to pass through tmp, and 0555 keeps it from creating
  // anything in dir.
  chmod(tmp.path().c_str(), 0755);
  chmod(dir.c_str(), 0555);
  int status = inChild([&] {
    // root writes anywhere: drop to an unprivileged user first.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
    DicomDB db(dir.c_str());
    if (!db.indexInMemory()) return 1;
    if (db.GetEntries() != 4) return 2;
    return 0;
  });
  // Write permission comes back before the checks, so that the tree can still be removed when one
  // of them fails.
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(0, status);
  // The index lived only in memory: neither the index file nor any other hidden file was created.
  EXPECT_FALSE(fileExists(dir + "/" + kIndex));
  for (const std::string& name : listDirectory(dir)) EXPECT_NE('.', name[0]) << name;
}

TEST_F(DicomdbTreeTest, MediumWithDicomdirIsReadFromItAndNotWritten) {
  std::string dir = tmp.file("cd");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "2", "--studies", "1", "--series", "2", "--images", "3", "--seed", "8",
                           "--names", "MÜLLER^ANNA,DOE^JOHN", "--charset", "ISO_IR 100", "--dicomdir"}));
  // The same files scanned as a plain directory give the reference tree.
  std::string scanned = tmp.file("scan");
  // The copy without its DICOMDIR is scanned as a plain directory, and its paths are rewritten to
  // dir so that its lines can be compared with the medium's.
  fs::copy(dir, scanned, fs::copy_options::recursive);
  fs::remove(scanned + "/DICOMDIR");
  std::vector<std::string> expected;
  {
    DicomDB db(scanned.c_str());
    expected = flatten(db);
    for (std::string& line : expected) {
      size_t at = line.find(scanned);
      if (at != std::string::npos) line.replace(at, scanned.size(), dir);
    }
  }

  auto before = snapshot(dir);
  {
    DicomDB medium(dir.c_str(), "DD");
    EXPECT_STREQ("", medium.problem());
    EXPECT_TRUE(medium.indexInMemory());
    // The entries come from the DICOMDIR, so no image file is parsed.
    EXPECT_EQ(0, medium.parsedFileCount());  // the DICOMDIR alone
    EXPECT_EQ(12, medium.GetEntries());
    std::vector<std::string> lines = flatten(medium);
    // Medium fields the DICOMDIR does not carry (sex, birth date, series
    // description) may be empty; names, keys and paths must match.
    ASSERT_EQ(expected.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // The first field of every line must match: the name, or the key for the levels below
      // patient.
      EXPECT_EQ(expected[i].substr(0, expected[i].find('|')), lines[i].substr(0, lines[i].find('|')));
      if (lines[i].rfind("      ", 0) == 0) {
        // Image lines, with their key, number and path, must match entirely.
        EXPECT_EQ(expected[i], lines[i]);
      }
    }
  }
  // Any case of the name.
  fs::rename(dir + "/DICOMDIR", dir + "/dicomdir");
  before = snapshot(dir);
  {
    DicomDB medium(dir.c_str(), "DD");
    EXPECT_EQ(0, medium.parsedFileCount());
    EXPECT_EQ(12, medium.GetEntries());
  }
  // Opening the medium, even with the lowercase name, writes nothing below dir.
  EXPECT_EQ(before, snapshot(dir));
}

TEST_F(DicomdbTreeTest, MediumWithoutDicomdirIsScannedIntoMemory) {
  std::string dir = tmp.file("m");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "4", "--seed", "2"}));
  auto before = snapshot(dir);
  DicomDB medium(dir.c_str(), "DD");
  EXPECT_EQ(4, medium.GetEntries());
  EXPECT_EQ(4, medium.parsedFileCount());
  EXPECT_TRUE(medium.indexInMemory());
  // All 4 images are parsed, yet the medium gets no index file or any other write.
  EXPECT_EQ(before, snapshot(dir));
}

TEST_F(DicomdbTreeTest, MediumWithBrokenDicomdirIsScannedInstead) {
  std::string dir = tmp.file("bad");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "1", "--images", "3", "--seed", "2"}));
  // The file has the DICM preamble followed by bytes that cannot be read.
  tmp.write("bad/DICOMDIR", std::string(128, '\0') + "DICM" + std::string(64, 'x'));
  auto before = snapshot(dir);
  DicomDB medium(dir.c_str(), "DD");
  EXPECT_EQ(3, medium.GetEntries());
  EXPECT_EQ(3, medium.parsedFileCount());
  // The broken DICOMDIR is reported, and the 3 images are still found by scanning.
  EXPECT_NE(std::string::npos, std::string(medium.problem()).find("DICOMDIR")) << medium.problem();
  EXPECT_EQ(before, snapshot(dir));
}

TEST_F(DicomdbTreeTest, ListsAreReusedAndGrown) {
  std::string dir = tmp.file("l");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "1", "--studies", "1", "--series", "2", "--images", "40", "--seed", "2"}));
  DicomDB db(dir.c_str());
  db_patient_list_tag patients{};
  db_study_list_tag studies{};
  db_series_list_tag series{};
  db_image_list_tag images{};
  ASSERT_EQ(1, db.FindPatients(&patients));
  ASSERT_EQ(1, db.FindStudies(&patients.entries[0], &studies));
  ASSERT_EQ(2, db.FindSeries(&studies.entries[0], &series));
  ASSERT_EQ(40, db.FindImages(&series.entries[0], &images));
  // Capacity may exceed the count, but it never falls below it.
  EXPECT_GE(images.capacity, 40);
  db_image_tag* array = images.entries;
  ASSERT_EQ(40, db.FindImages(&series.entries[1], &images));
  EXPECT_EQ(array, images.entries);  // same size: the array is reused
  db_series_tag none{};
  // An id of -1 matches no series, so the result is 0 and the list's count goes back to 0.
  none.id = -1;
  EXPECT_EQ(0, db.FindImages(&none, &images));
  EXPECT_EQ(0, images.count);
  freePatientList(&patients);
  freeStudyList(&studies);
  freeSeriesList(&series);
  freeImageList(&images);
  freeImageList(&images);  // twice is harmless
}

}  // namespace
