// audit_job_fields_test.cpp: the audit participants a transfer job carries
// in its description, and the outcome its record gives from plan and log.
#include <gtest/gtest.h>

#include <string>

#include "jobs/job_audit.h"

namespace {

// Values that would break a key=value line or a tab-separated field.
TEST(AuditJobFields, HostileValuesComeBackUnchangedAndAddNoLine) {
  // Every value holds a newline, CR LF, tab, '%' or '='. Any of these could add a forged key=value
  // line or split a tab-separated series field unless formatFields encodes it.
  audit_transfer_t t;
  t.kind = "Send";
  t.user = "mallory\naudit=Export";
  t.address = "10.0.0.1\r\naudit_user=root";
  t.targets = {"STORE1", "d:\\Export\\a\tb%41=c"};
  t.series = {{"P1\n", "DOE^JOHN\taudit_series=x", "1.2.3", "1.2.3.4", true},
              {"P%2", "", "1.2.3", "1.2.3.5", true}};
  job_fields_t description{{"kind", "send"}};
  addJobAuditFields(description, t);
  const std::string text = formatFields(description);
  // The line count must equal the number of fields, one line each. This shows no embedded line end
  // reached the text undecoded.
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, description.size()) << text;
  EXPECT_EQ(text.find("\naudit=Export"), std::string::npos) << text;
  EXPECT_EQ(text.find("\naudit_user=root"), std::string::npos) << text;

  audit_transfer_t back;
  // Reading back must give every value byte for byte, including the encoded line ends, tabs and
  // percent signs.
  ASSERT_TRUE(readJobAuditFields(parseFields(text), back));
  EXPECT_EQ(back.kind, t.kind);
  EXPECT_EQ(back.user, t.user);
  EXPECT_EQ(back.address, t.address);
  EXPECT_EQ(back.targets, t.targets);
  EXPECT_FALSE(back.targetIsDirectory);
  ASSERT_EQ(back.series.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.series[i].patientId, t.series[i].patientId);
    EXPECT_EQ(back.series[i].patientName, t.series[i].patientName);
    EXPECT_EQ(back.series[i].studyUid, t.series[i].studyUid);
    EXPECT_EQ(back.series[i].seriesUid, t.series[i].seriesUid);
  }
  audit_transfer_t none;
  // A description with no audit fields added reads back as false.
  EXPECT_FALSE(readJobAuditFields(job_fields_t{{"kind", "send"}, {"user", "alice"}}, none));
}

// Log line for one item of one plan series with the given outcome. The other fields are fixed
// filler.
log_line_t line(int series, int item, const char* outcome) { return {"t", outcome, series, item, "", "", ""}; }

// Series numbers in the log count only Series entries, so series 1 is "Series B", the third plan
// entry. The first case shows "sent", "present" and "copied" all count as done. Outcome 0 is
// success, 4 means some of the job failed, and 8 means no series was done whole. The "nothing
// whole" case shows that items with no log line count as failed: 3 of 3 for Series B, with the
// note appended last.
TEST(AuditJobFields, OutcomeFromPlanAndLog) {
  job_plan_t plan;
  plan.entries.push_back({plan_entry_t::Text, "<p>x</p>", "", {}});
  plan.entries.push_back({plan_entry_t::Series, "Series A (1.1)", "", {{"a0", "u0"}, {"a1", "u1"}}});
  plan.entries.push_back({plan_entry_t::Series, "Series B (1.2)", "", {{"b0", "v0"}, {"b1", "v1"}, {"b2", "v2"}}});
  const struct {
    const char* name;
    std::vector<log_line_t> log;
    bool planningFailure;
    std::string note;
    int outcome;
    bool doneA, doneB;
    std::string description;
  } cases[] = {
      {"all sent", {line(0, 0, "sent"), line(0, 1, "sent"), line(1, 0, "sent"), line(1, 1, "present"),
                    line(1, 2, "copied")}, false, "", 0, true, true, ""},
      {"second series half", {line(0, 0, "sent"), line(0, 1, "sent"), line(1, 0, "sent"), line(1, 1, "failed")},
       false, "", 4, true, false, "Series B (1.2): 2 of 3 images failed"},
      {"nothing whole, cancelled", {line(0, 0, "sent"), line(0, 1, "notsent")}, false, "cancelled: 4 images not done",
       8, false, false,
       "Series A (1.1): 1 of 2 images failed; Series B (1.2): 3 of 3 images failed; cancelled: 4 images not done"},
      {"a row not found while planning", {line(0, 0, "sent"), line(0, 1, "sent"), line(1, 0, "sent"),
                                          line(1, 1, "sent"), line(1, 2, "sent")}, true, "", 4, true, true,
       "Series 9.9 not found"},
  };
  for (const auto& c : cases) {
    job_plan_t p = plan;
    // The Failure entry's text becomes the description and forces outcome 4, even though every
    // image was sent.
    if (c.planningFailure) p.entries.push_back({plan_entry_t::Failure, "Series 9.9 not found", "", {}});
    audit_transfer_t t;
    t.series = {{"P", "N", "1", "1.1", true}, {"P", "N", "1", "1.2", true}};
    jobOutcome(p, c.log, c.note, t);
    EXPECT_EQ(t.outcome, c.outcome) << c.name;
    EXPECT_EQ(t.series[0].done, c.doneA) << c.name;
    EXPECT_EQ(t.series[1].done, c.doneB) << c.name;
    EXPECT_EQ(t.description, c.description) << c.name;
  }
}

}  // namespace
