// Where the six series operations differ: which lines they write with and
// without trace flag 1, and every match (index record) against first match
// (directory). The location holds one series twice, under two patients of
// the same name (different Patient IDs), so the record matches it twice.
#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

class ActionsOperations : public ::testing::Test {
 protected:
  GatewayFixture fx;
  std::string seriesKey;

  void SetUp() override {
    fx.writeMarkerTemplate();
    std::string base = fx.drives() + "/d/dup set";
    for (const char* part : {"/a", "/b"}) {
      ASSERT_EQ(runProgram({qxgen(), "--out", base + part, "--patients", "1", "--studies", "1", "--series", "1",
                            "--images", "2", "--seed", "31"}),
                0);
    }
    // The second copy: another patient (same name) with its own image UIDs.
    for (int i : {1, 2}) {
      ASSERT_EQ(runProgram({"dcmodify", "-nb", "-m", "(0010,0020)=OTHER", "-m",
                            "(0008,0018)=1.2.826.0.1.7." + std::to_string(i),
                            base + "/b/P1/S1/R1/I" + std::to_string(i) + ".dcm"}),
                0);
    }
    seriesKey = attributeOf(base + "/a/P1/S1/R1/I1.dcm", 0x0020, 0x000E);
    ASSERT_FALSE(seriesKey.empty());
    fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=Dup Set\nDirectory=d:\\dup set\n");
    fx.writeConf("receivers.conf", "[R]\nSendCommand=true\n");
    ASSERT_NE(fx.get("kv1=idxgen").body().find("Write 2 records"), std::string::npos);
  }
};

enum class When { Never, Trace, Always };

TEST_F(ActionsOperations, LinesAndMatchesOfEachOperation) {
  struct Case {
    const char* name;
    std::string query;        // without the export path
    bool indexed;             // every match (2 series) or first match (1)
    When patientLine;
    bool comparisons;
    const char* imageLine;    // one per image
    const char* completion;   // or null
  } cases[] = {
      {"viewIndexed", "qryexdata=View&cb0=on", true, When::Always, true, "<img src=", "<p>Series load completed</p>\n"},
      {"viewDirectory", "qrycddata=View&cb_" + seriesKey + "=on", false, When::Never, true, "<img src=", nullptr},
      {"exportIndexed", "qryexdata=Export&cb0=on", true, When::Trace, true, "Copy ", "<p>Series copy completed</p>\n"},
      {"exportDirectory", "qrycddata=Export&cb_" + seriesKey + "=on", false, When::Never, false, "Copy ",
       "<p>Series copy completed</p>\n"},
      {"sendIndexed", "qryexdata=Send&cb0=on&AET_selection=0", true, When::Always, true, "Send command true ",
       "<p>Series send completed</p>\n"},
      {"sendDirectory", "qrycddata=Send&cb_" + seriesKey + "=on&AET_selection=0", false, When::Never, false,
       "Send command true ", "<p>Series send completed</p>\n"},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (bool trace : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trace ? " traced" : ""));
      std::string query = c.query + "&fs=" + urlEncode("d:\\dup set") + "&export_path=" +
                          urlEncode("d:\\export " + std::to_string(++run));
      std::string page = fx.get(query, {{"QUORIN_TRACE", trace ? "1" : "0"}}).body();
      const size_t series = c.indexed ? 2 : 1;
      bool patient = c.patientLine == When::Always || (trace && c.patientLine == When::Trace);
      EXPECT_EQ(countOf(page, "Patient Name "), patient ? 1u : 0u) << page;
      EXPECT_EQ(countOf(page, "Loading images from "), trace ? 1u : 0u);
      if (trace) {
        EXPECT_EQ(countOf(page, c.indexed ? "Loading images from Dup Set...<BR>\n"
                                          : "Loading images from d:\\dup set...<BR>\n"),
                  1u);
      }
      // Indexed: one series per matching study, compared twice; directory:
      // the walk ends at the first (and only compared) entry.
      EXPECT_EQ(countOf(page, "Comparing " + seriesKey + " with " + seriesKey + "<br>\n"),
                trace && c.comparisons ? series : 0u);
      EXPECT_EQ(countOf(page, "Fit " + seriesKey + "<br>\n"), trace ? series : 0u);
      EXPECT_EQ(countOf(page, c.imageLine), 2 * series);
      EXPECT_EQ(countOf(page, "completed</p>"), c.completion ? series : 0u);
      if (c.completion) {
        EXPECT_EQ(countOf(page, c.completion), series);
      }
    }
  }
}

TEST_F(ActionsOperations, RecordLineAndNoMatchForNearlyEqualNames) {
  // A record whose patient name differs by letter case or a trailing blank
  // matches nothing: only the record line is written.
  std::string data = readFile(fx.root() + "/FDB/dblocations.dat");
  ASSERT_EQ(data.size(), 2 * sizeof(index_record_t));
  index_record_t r;
  memcpy(&r, data.data(), sizeof r);
  std::string name = r.patient_name;
  index_record_t lower = r, blank = r;
  for (size_t i = 0; i < name.size(); ++i) lower.patient_name[i] = static_cast<char>(tolower(name[i]));
  copyTextBounded(blank.patient_name, (name + " ").c_str());
  std::string out(reinterpret_cast<char*>(&lower), sizeof lower);
  out.append(reinterpret_cast<char*>(&blank), sizeof blank);
  fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", out);
  std::string page = fx.get("qryexdata=View&cb0=on&cb1=on").body();
  EXPECT_EQ(countOf(page, "Patient Name "), 2u);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("completed"), std::string::npos);
}

// A gateway with one location holding one generated series, indexed, and
// a receiver that sends to a storescp of the test.
class OneSeriesGateway : public ::testing::Test {
 protected:
  GatewayFixture fx;
  void SetUp() override { fx.writeMarkerTemplate(); }

  void indexSeries(const std::string& hostDir, const std::string& directory, int images, int seed,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {qxgen(), "--out",   hostDir, "--patients", "1", "--studies", "1", "--series", "1",
                                     "--images", std::to_string(images), "--seed", std::to_string(seed)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_EQ(runProgram(args), 0);
    fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=One\nDirectory=" + directory + "\n");
    ASSERT_NE(fx.get("kv1=idxgen").body().find("Write 1 records"), std::string::npos);
  }
  void sendTo(const StoreScp& scp) const {
    fx.writeConf("receivers.conf", "[QXSTORE]\nSendCommand=storescu -aec QXSTORE 127.0.0.1 " +
                                       std::to_string(scp.port()) + "\n");
  }
};

// A patient name longer than the index field (here 84 bytes of UTF-8) is
// cut in the index; View, Export and Send through an index row and through
// an attribute-query row still find the series and deliver every image.
TEST_F(OneSeriesGateway, ARecordWithACutNameFindsItsSeries) {
  const std::string name = "КОНСТАНТИНОПОЛЬСКАЯ^АЛЕКСАНДРА^ВЛАДИМИРОВНА";
  ASSERT_GT(name.size(), sizeof(index_record_t::patient_name));
  indexSeries(fx.drives() + "/d/Long", "d:\\Long", 2, 43, {"--names", name, "--charset", "ISO_IR 192"});
  std::string stored = readFile(fx.root() + "/FDB/dblocations.dat");
  ASSERT_EQ(stored.size(), INDEX_RECORD_SIZE);
  ASSERT_EQ(name.compare(0, strlen(stored.c_str()), stored.c_str()), 0);  // a cut prefix
  ASSERT_LT(strlen(stored.c_str()), name.size());

  std::vector<int> attributeRows = checkBoxNumbers(fx.get("qryexatt=1&fs=1&att_00080060=*").body());
  ASSERT_EQ(attributeRows, (std::vector<int>{0}));

  TempDir inbox;
  StoreScp scp("QXSTORE", inbox.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  sendTo(scp);
  std::string view = fx.get("qryexdata=View&cb0=on").body();
  EXPECT_EQ(countOf(view, "<img src=ImageCache/"), 2u) << view;
  EXPECT_EQ(countOf(view, "<p>Series load completed</p>\n"), 1u);
  std::string exported = fx.get("qryexdata=Export&cb0=on&export_path=d%3A%5Cout").body();
  EXPECT_EQ(countOf(exported, "<p>Series copy completed</p>\n"), 1u) << exported;
  EXPECT_EQ(listDirectory(fx.drives() + "/d/out").size(), 2u);
  std::string sent = fx.get("qryexdata=Send&cb0=on&AET_selection=0").body();
  EXPECT_EQ(countOf(sent, "<p>Series send completed</p>\n"), 1u) << sent;
  EXPECT_EQ(listDirectory(inbox.path()).size(), 2u);
}

// A record whose series is no longer in its database says so.
TEST_F(OneSeriesGateway, ARecordThatFindsNoSeriesSaysSo) {
  indexSeries(fx.drives() + "/d/Gone", "d:\\Gone", 1, 44);
  fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=Gone\nDirectory=d:\\Elsewhere\n");
  std::filesystem::create_directories(fx.drives() + "/d/Elsewhere");
  std::string view = fx.get("qryexdata=View&cb0=on").body();
  EXPECT_NE(view.find("not found in database d:\\Elsewhere"), std::string::npos) << view;
  EXPECT_EQ(countOf(view, "Series load completed"), 0u);
}

// A location whose Directory is a host path: the image paths handed to
// dcm2pnm and to the send command name files that exist.
TEST_F(OneSeriesGateway, AHostPathLocationIsViewedAndSent) {
  const std::string hostDir = fx.dir().path() + "/host archive";
  indexSeries(hostDir, hostDir, 2, 45);
  TempDir inbox;
  StoreScp scp("QXSTORE", inbox.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  sendTo(scp);
  std::string view = fx.get("qryexdata=View&cb0=on").body();
  EXPECT_EQ(countOf(view, "<img src=ImageCache/"), 2u) << view;
  std::string sent = fx.get("qryexdata=Send&cb0=on&AET_selection=0").body();
  EXPECT_EQ(countOf(sent, "<p>Series send completed</p>\n"), 1u) << sent;
  EXPECT_EQ(listDirectory(inbox.path()).size(), 2u);
}

}  // namespace
}  // namespace actions_test
