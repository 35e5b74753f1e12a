// The front program (qxportal) against the full one (qxportal-dicom): the
// pages the front answers itself are byte for byte the full program's, the
// requests that need the DICOM module reach the full program with their
// form intact, and a full program that cannot start is named in the page.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// What differs between two runs of the same request: the one-time token of
// a result form and the time a database took to load.
std::string withoutRunDetails(std::string page) {
  page = std::regex_replace(page, std::regex("Elapsed [0-9.]+ sec"), "Elapsed - sec");
  const std::string mark = "name=\"token\" value=\"";
  for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
    size_t end = page.find('"', at + mark.size());
    if (end != std::string::npos) page.erase(at + mark.size(), end - at - mark.size());
  }
  return page;
}

bool hasFront() { return std::string(QX_BINARY) != QX_FULL_BINARY; }

struct Request {
  const char* name;
  std::string method;  // GET or POST
  std::string form;    // query string or body
  std::string contentType = "application/x-www-form-urlencoded";
};

CgiResult run(const std::string& program, const GatewayFixture& fx, const Request& r,
              std::map<std::string, std::string> extra = {}) {
  auto e = fx.env(std::move(extra));
  e["REQUEST_METHOD"] = r.method;
  if (r.method == "GET") {
    e["QUERY_STRING"] = r.form;
    return runCgiProgram(program, e);
  }
  e["CONTENT_TYPE"] = r.contentType;
  e["CONTENT_LENGTH"] = std::to_string(r.form.size());
  return runCgiProgram(program, e, r.form);
}

class FrontHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!hasFront()) GTEST_SKIP() << "this build has no separate front program";
    fx.installRealTemplate();
    ASSERT_TRUE(runQxgen({"--out", fx.drives() + "/d/Archive/A", "--patients", "2", "--studies", "1", "--series",
                          "2", "--images", "1", "--seed", "5", "--names", "MÜLLER^ANNA,DOE^JOHN", "--charset",
                          "ISO_IR 192", "--rows", "8", "--cols", "8"}));
    fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=Archive A\nDirectory=d:\\Archive\\A\n");
    fx.writeConf("Receivers.conf", "[STORE1]\nEchoCheck=STORE1 127.0.0.1 1\nLogFile=store1\n");
    fx.writeConf("Destinations.conf", "[PACS]\nEchoCheck=PACS 127.0.0.1 1\n[OFFSITE]\n");
  }
  GatewayFixture fx;
};

TEST_F(FrontHandOver, EveryRequestAnswersAsTheFullProgramDoes) {
  // Index first, through the full program, so that the index query has rows.
  ASSERT_EQ(run(QX_FULL_BINARY, fx, {"idxgen", "GET", "kv1=idxgen"}).exitStatus, 1);
  const std::string multipartBody =
      "--XyZ\r\nContent-Disposition: form-data; name=\"kv1\"\r\n\r\nrec\r\n--XyZ--\r\n";
  const std::vector<Request> requests = {
      // Answered by the front itself.
      {"home page", "GET", "kv1=hp"},
      {"overview", "GET", "kv1=main"},
      {"receivers", "GET", "kv1=rec"},
      {"destinations", "GET", "kv1=dest"},
      {"databases", "GET", "kv1=db"},
      {"query form", "GET", "kv1=query"},
      {"index query by POST", "POST", "qryex=1&patient_name=m%C3%BCller&studate_min=1900-01-01&studate_max=2099-12-31&fs=1"},
      {"confirmation", "GET", "kv1=confirm&kv2=idxgen"},
      {"unknown action", "GET", "kv1=nosuchaction"},
      // Handed to the full program: its answer reaches the client whole.
      {"database tree", "POST", "dbex=Show&db_1=on"},
      {"attribute query by POST", "POST", "qryexatt=1&fs=1&att_00100010=M%C3%BCller*"},
      {"multipart form", "POST", multipartBody, "multipart/form-data; boundary=XyZ"},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(r.name);
    CgiResult front = run(QX_BINARY, fx, r), full = run(QX_FULL_BINARY, fx, r);
    EXPECT_EQ(front.exitStatus, full.exitStatus);
    EXPECT_EQ(withoutRunDetails(front.output), withoutRunDetails(full.output));
    EXPECT_EQ(front.output.find("not handed to the console's DICOM program"), std::string::npos);
  }
  // The handed-over requests did DICOM work: the patient shows.
  EXPECT_NE(run(QX_BINARY, fx, requests[9]).output.find("MÜLLER^ANNA"), std::string::npos);
  EXPECT_NE(run(QX_BINARY, fx, requests[10]).output.find("MÜLLER^ANNA"), std::string::npos);
}

TEST_F(FrontHandOver, AMissingFullProgramIsNamedAndOtherPagesStillWork) {
  // The path is written into the page once escaped.
  const std::string missing = fx.dir().file("R&D/qxportal-dicom");
  const std::string missingInPage = fx.dir().file("R&amp;D/qxportal-dicom");
  CgiResult tree = run(QX_BINARY, fx, {"tree", "POST", "dbex=Show&db_1=on"}, {{"QX_DICOM_PROGRAM", missing}});
  EXPECT_NE(tree.body().find("needs the console's DICOM program " + missingInPage + ", which cannot be started"),
            std::string::npos)
      << tree.output;
  EXPECT_NE(tree.exitStatus, 0);
  CgiResult receivers = run(QX_BINARY, fx, {"rec", "GET", "kv1=rec"}, {{"QX_DICOM_PROGRAM", missing}});
  EXPECT_NE(receivers.body().find("STORE1"), std::string::npos);
}

}  // namespace
