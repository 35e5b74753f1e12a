// dicomdb_files_test.cpp: the DICOM database over real files (the pydicom
// test data of the Debian package python3-pydicom), media made by dcmmkdir,
// and a rescan of a large generated directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "../unit/dicomdb_testing.h"
#include "harness.h"
#include "host/paths.h"
#include "toolkit/dicomdb.h"

using namespace dicomdb_testing;
namespace fs = std::filesystem;

namespace {

// SetUp skips every test in the suite when this directory is absent.
const std::string kPydicomData = "/usr/lib/python3/dist-packages/pydicom/data";

class DicomdbFilesTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before any test's SetUp.
  static void SetUpTestSuite() { useBuiltModule(); }
  void SetUp() override {
    if (!fs::is_directory(kPydicomData)) GTEST_SKIP() << "python3-pydicom is not installed";
  }
  // A writable copy (a plain open writes the index into the directory).
  std::string copyOf(const std::string& relative) {
    // The copy is named after the last component of relative, inside the temporary directory. The
    // recursive option lets a whole directory be copied.
    std::string to = tmp.file(fs::path(relative).filename().string());
    fs::copy(kPydicomData + "/" + relative, to, fs::copy_options::recursive);
    return to;
  }
  TempDir tmp;
};

// Relative paths ('/'-joined) of every image in the database.
std::vector<std::string> imagePaths(DicomDB& db, const std::string& dir) {
  // Only image lines of flatten's output are used; each carries the file path after its last '|'.
  std::vector<std::string> paths;
  for (const std::string& line : flatten(db)) {
    // Image lines are those that begin with six spaces; every other line is skipped.
    if (line.rfind("      ", 0) != 0) continue;
    std::string path = line.substr(line.rfind('|') + 1);
    EXPECT_EQ(0u, path.find(dir + "\\")) << path;
    path = path.substr(dir.size() + 1);
    std::replace(path.begin(), path.end(), '\\', '/');
    paths.push_back(path);
  }
  return paths;
}

TEST_F(DicomdbFilesTest, EveryReadableTestFileAppearsOnce) {
  std::string dir = copyOf("test_files");
  DicomDB db(dir.c_str());
  EXPECT_STREQ("", db.problem());
  std::vector<std::string> paths = imagePaths(db, dir);
  std::set<std::string> unique(paths.begin(), paths.end());
  // The set and the vector have the same size only when no image is listed twice.
  EXPECT_EQ(unique.size(), paths.size()) << "an image listed twice";
  // The number of listed images must equal the database's own entry count.
  EXPECT_EQ(static_cast<int>(paths.size()), db.GetEntries());
  for (const char* wanted :
       {"CT_small.dcm", "MR_small.dcm", "MR_small_bigendian.dcm", "MR_small_implicit.dcm", "MR_truncated.dcm",
        "ExplVR_BigEndNoMeta.dcm", "ExplVR_LitEndNoMeta.dcm", "rtplan.dcm", "rtdose.dcm", "rtstruct.dcm",
        "test-SR.dcm", "waveform_ecg.dcm", "JPEG2000.dcm", "dicomdirtests/98892003/MR700/4467",
        "dicomdirtests/TINY_ALPHA/PT000000/ST000000/SE000000/IM000000"})
    EXPECT_EQ(1u, unique.count(wanted)) << wanted;
  // Not DICOM, directories of media, and files DCMTK cannot read.
  for (const char* unwanted : {"README.txt", "test1.json", "rtplan.dump", "zipMR.gz", "dicomdirtests/DICOMDIR",
                               "dicomdirtests/DICOMDIR-implicit", "dicomdirtests/TINY_ALPHA/DICOMDIR",
                               "rtplan_truncated.dcm", ".qxportal-index.sqlite"})
    EXPECT_EQ(0u, unique.count(unwanted)) << unwanted;
  // At least 140 images must be listed overall, beyond the named ones.
  EXPECT_GE(paths.size(), 140u);

  db_patient_list_tag patients{};
  db.FindPatients(&patients);
  std::map<std::string, std::string> nameById;
  // When two patients share an ID, the later entry's name overwrites the earlier one in the map.
  for (int p = 0; p < patients.count; ++p) nameById[patients.entries[p].patient_id] = patients.entries[p].patient_name;
  EXPECT_EQ("CompressedSamples^CT1", nameById["1CT1"]);
  EXPECT_EQ("CompressedSamples^MR1", nameById["4MR1"]);
  EXPECT_EQ("Last^First^mid^pre", nameById["id00001"]);
  // The patient list is filled by FindPatients and released with freePatientList.
  freePatientList(&patients);
}

TEST_F(DicomdbFilesTest, CharacterSetFilesGiveUtf8Names) {
  std::string dir = copyOf("charset_files");
  DicomDB db(dir.c_str());
  db_patient_list_tag patients{};
  db.FindPatients(&patients);
  std::map<std::string, std::set<std::string>> namesById;
  // A set of names is kept for each ID, because several files may carry the same patient ID with
  // different names.
  for (int p = 0; p < patients.count; ++p)
    namesById[patients.entries[p].patient_id].insert(patients.entries[p].patient_name);
  freePatientList(&patients);
  struct Case {
    const char* id;
    const char* name;
  } cases[] = {
      {"SCSGERM", "Äneas^Rüdiger"},          // ISO_IR 100
      {"SCSFREN", "Buc^Jérôme"},             // ISO_IR 100
      {"SCSGREEK", "Διονυσιος"},             // ISO_IR 126
      {"SCSRUSS", "Люкceмбypг"},             // ISO_IR 144
      {"SCSHBRW", "שרון^דבורה"},             // ISO_IR 138
      {"SCSARAB", "قباني^لنزار"},             // ISO_IR 127
      {"X1EXAMPLE", "Wang^XiaoDong=王^小東="},  // ISO_IR 192
      {"X2EXAMPLE", "Wang^XiaoDong=王^小东="},  // GB18030
      {"I2EXAMPLE", "Hong^Gildong=洪^吉洞=홍^길동"},  // ISO 2022 IR 149
      {"H31EXAMPLE", "Yamada^Tarou=山田^太郎=やまだ^たろう"},   // ISO 2022 IR 87
      {"H32EXAMPLE", "ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"},  // ISO 2022 IR 13 and 87
      {"2008-4", "やまだ^たろう"},
  };
  // Each expected UTF-8 name must be among the names collected for its ID.
  for (const Case& c : cases) EXPECT_EQ(1u, namesById[c.id].count(c.name)) << c.id;

  // The same through single-image access.
  DicomImage file;
  ASSERT_TRUE(file.open((dir + "/chrRuss.dcm").c_str()));
  char name[80] = "";
  // Reads the patient name, tag (0010,0010), into an 80-byte buffer. It must arrive converted to
  // UTF-8 just as the database gives it.
  ASSERT_TRUE(file.getAt(0x0010, 0x0010, name, sizeof name));
  EXPECT_STREQ("Люкceмбypг", name);
}

TEST_F(DicomdbFilesTest, MediumHierarchyComesFromItsDicomdir) {
  std::string dir = copyOf("test_files/dicomdirtests");
  // The snapshot is compared again at the end: reading the medium must leave its directory
  // unchanged.
  auto before = snapshot(dir);
  // The "DD" argument makes the hierarchy come from the DICOMDIR. parsedFileCount of 0 confirms
  // that no image file was parsed.
  DicomDB medium(dir.c_str(), "DD");
  EXPECT_STREQ("", medium.problem());
  EXPECT_EQ(0, medium.parsedFileCount());
  EXPECT_EQ(31, medium.GetEntries());

  db_patient_list_tag patients{};
  db_study_list_tag studies{};
  db_series_list_tag series{};
  db_image_list_tag images{};
  ASSERT_EQ(2, medium.FindPatients(&patients));
  EXPECT_STREQ("Doe^Archibald", patients.entries[0].patient_name);
  EXPECT_STREQ("77654033", patients.entries[0].patient_id);
  EXPECT_STREQ("Doe^Peter", patients.entries[1].patient_name);
  ASSERT_EQ(2, medium.FindStudies(&patients.entries[0], &studies));
  // The first patient's two studies come back ordered by study date.
  EXPECT_STREQ("19950903", studies.entries[0].study_date);  // by date
  EXPECT_STREQ("20010101", studies.entries[1].study_date);
  ASSERT_EQ(3, medium.FindSeries(&studies.entries[1], &series));
  EXPECT_STREQ("CR", series.entries[0].modality);
  ASSERT_EQ(1, medium.FindImages(&series.entries[0], &images));
  // The image path is the medium directory joined with the DICOMDIR's backslash reference.
  // hostPath must map it to a file that exists.
  EXPECT_EQ(dir + "\\77654033\\CR1\\6154", images.entries[0].file_path);
  EXPECT_TRUE(fs::exists(hostPath(images.entries[0].file_path)));

  ASSERT_EQ(4, medium.FindStudies(&patients.entries[1], &studies));
  int total = 0;
  bool series700 = false;
  for (int s = 0; s < studies.count; ++s) {
    medium.FindSeries(&studies.entries[s], &series);
    for (int r = 0; r < series.count; ++r) {
      series700 = series700 || series.entries[r].series_number == 700;
      total += medium.FindImages(&series.entries[r], &images);
      // Within each series, instance numbers never decrease.
      for (int i = 1; i < images.count; ++i)
        EXPECT_LE(images.entries[i - 1].instance_number, images.entries[i].instance_number);
    }
  }
  // The second patient's series together hold 24 images: 31 minus the first patient's 3 CR and 4
  // CT images.
  EXPECT_EQ(31 - 7, total);  // all but the first patient's 3 CR and 4 CT images
  EXPECT_TRUE(series700);
  freePatientList(&patients);
  freeStudyList(&studies);
  freeSeriesList(&series);
  freeImageList(&images);
  EXPECT_EQ(before, snapshot(dir));
}

TEST_F(DicomdbFilesTest, MediumMadeByDcmmkdir) {
  std::string dir = tmp.file("cd");
  ASSERT_EQ(0, qxgen(dir, {"--patients", "2", "--studies", "2", "--series", "2", "--images", "2", "--seed", "6",
                           "--dicomdir"}));
  std::vector<std::string> fromGenerator;
  {
    DicomDB medium(dir.c_str(), "DD");
    // The block scope closes this database before the DICOMDIR is removed and rebuilt.
    fromGenerator = flatten(medium);
  }
  fs::remove(dir + "/DICOMDIR");
  // dcmmkdir rebuilds the DICOMDIR over the same files. Flattening must then give the same lines
  // as the generator's own DICOMDIR did.
  ASSERT_EQ(0, runProgram({"dcmmkdir", "+r", "+id", dir, "+D", dir + "/DICOMDIR"}));
  auto before = snapshot(dir);
  DicomDB medium(dir.c_str(), "DD");
  EXPECT_EQ(16, medium.GetEntries());
  EXPECT_EQ(0, medium.parsedFileCount());
  EXPECT_EQ(fromGenerator, flatten(medium));
  EXPECT_EQ(before, snapshot(dir));
}

TEST_F(DicomdbFilesTest, RescanOfTenThousandImagesParsesOnlyTheChangedOnes) {
  std::string dir = tmp.file("big");
  // 10 × 2 × 5 × 100 gives 10000 images. 16×16 pixels keep the files small.
  ASSERT_EQ(0, qxgen(dir, {"--patients", "10", "--studies", "2", "--series", "5", "--images", "100", "--seed",
                           "11", "--rows", "16", "--cols", "16"}));
  {
    DicomDB db(dir.c_str());
    ASSERT_EQ(10000, db.GetEntries());
    // The first open has no index yet, so it parses every file.
    ASSERT_EQ(10000, db.parsedFileCount());
  }
  // Ten files change: five get a new time, five new content.
  ASSERT_EQ(0, qxgen(tmp.file("new"), {"--patients", "1", "--studies", "1", "--series", "1", "--images", "5",
                                       "--seed", "12", "--names", "CHANGED^PATIENT", "--rows", "16", "--cols",
                                       "16"}));
  for (int k = 1; k <= 5; ++k) {
    std::string touched = dir + "/P" + std::to_string(k) + "/S1/R1/I" + std::to_string(k) + ".dcm";
    // UTIME_OMIT leaves the access time alone. The modification time becomes 1234567890 s plus k
    // ns, which is distinct for each of the five files.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567890, k}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, touched.c_str(), times, 0));
    // Overwrites P6–P10/S2/R5/I10–I50 with the new images. These are five files whose content
    // changes, separate from the five whose time changed.
    fs::copy_file(tmp.file("new/P1/S1/R1/I" + std::to_string(k) + ".dcm"),
                  dir + "/P" + std::to_string(k + 5) + "/S2/R5/I" + std::to_string(k * 10) + ".dcm",
                  fs::copy_options::overwrite_existing);
  }
  // The "-r" open rescans and must parse exactly the ten changed files, while the total stays
  // 10000.
  DicomDB db(dir.c_str(), "-r");
  EXPECT_EQ(10, db.parsedFileCount());
  EXPECT_EQ(10000, db.GetEntries());
  std::vector<std::string> lines = flatten(db);
  // The copied images all belong to the one generated patient, so exactly one flattened line
  // begins with that name.
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("CHANGED^PATIENT|", 0) == 0; }));
}

}  // namespace
