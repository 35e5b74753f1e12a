// archive_query_names_test.cpp: names as operators type them: blanks around
// a name are no part of it, and '*' stands for any characters; the empty
// "to" date still lists only series without a study date.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/index_record.h"
#include "harness.h"

namespace {

index_record_t record(const char* patient, const char* study, const char* date, int series) {
  index_record_t r;
  memset(&r, 0, sizeof r);
  strncpy(r.patient_name, patient, sizeof r.patient_name - 1);
  strncpy(r.study_description, study, sizeof r.study_description - 1);
  strncpy(r.study_date, date, sizeof r.study_date - 1);
  r.series_number = series;
  return r;
}

class ArchiveQueryNames : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.writeMarkerTemplate({{"QUERY_FORM", "<QUERY_FORM name=[$patient_name$]>\n"}});
    std::string data;
    for (const index_record_t& r : {record("SMITH^JOHN", "CT HEAD", "20240101", 1),
                                    record("MÜLLER^ANNA", "Abdomen", "20240615", 2),
                                    record("MUELLER^HANS", "Chest ct", "20240616", 3),
                                    record("NODATE^X", "none", "", 4)})
      data.append(reinterpret_cast<const char*>(&r), sizeof r);
    fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", data);
  }
  std::string query(const std::string& criteria, const std::string& from = "1900-01-01",
                    const std::string& to = "2099-12-31") const {
    return fx.get("qryex=1&fs=-1&studate_min=" + from + "&studate_max=" + to + "&" + criteria).body();
  }
  GatewayFixture fx;
};

TEST_F(ArchiveQueryNames, BlanksAroundANameAndStarsFindTheirSeries) {
  struct Case {
    const char* criteria;
    std::vector<int> rows;
  } cases[] = {
      {"patient_name=+smith+", {0}},
      {"patient_name=%09smith%20%20", {0}},
      {"patient_name=M%C3%9CL*", {1}},
      {"patient_name=m%C3%BCl*anna", {1}},
      {"patient_name=MU*LER", {2}},
      {"patient_name=m*ller", {1, 2}},
      {"patient_name=*", {0, 1, 2}},
      {"patient_name=+m*ller+&study_description=+chest+", {2}},
      {"patient_name=m*x*z", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(checkBoxNumbers(query(c.criteria)), c.rows) << c.criteria;
  // The form shows the name as it was looked for.
  EXPECT_NE(query("patient_name=+smith+").find("<QUERY_FORM name=[smith]>"), std::string::npos);
}

// Empty dates bound the range as empty texts: both empty list only series
// without a study date, an empty "to" after a "from" lists none; a date of
// blanks is an empty date.
TEST_F(ArchiveQueryNames, EmptyDatesKeepTheirMeaning) {
  EXPECT_EQ(checkBoxNumbers(query("patient_name=", "", "")), (std::vector<int>{3}));
  EXPECT_EQ(checkBoxNumbers(query("patient_name=", "+", "++")), (std::vector<int>{3}));
  EXPECT_EQ(checkBoxNumbers(query("patient_name=*", "", "")), (std::vector<int>{3}));
  EXPECT_EQ(checkBoxNumbers(query("patient_name=", "1900-01-01", "")), (std::vector<int>{}));
  EXPECT_EQ(checkBoxNumbers(query("patient_name=", "", "2099-12-31")), (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
