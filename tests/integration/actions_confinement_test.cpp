// actions_confinement_test.cpp: paths named by a request stay inside the
// gateway's drives and out of the web root; one record named several ways
// is processed once; an export asked for by another site's page writes
// nothing.
#include <filesystem>
#include <set>

#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

using ActionsConfinement = ActionsArchive;

// Every file and directory below root (relative names), to show that a
// request wrote nothing anywhere.
std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    names.insert(e.path().string().substr(root.size()));
  return names;
}

// A medium with a DICOMDIR outside the drives: its files exist, but no
// request may name them.
std::string makeOutsideMedium(const GatewayFixture& fx) {
  std::string outside = fx.dir().file("outside");
  EXPECT_TRUE(runQxgen({"--out", outside, "--patients", "1", "--studies", "1", "--series", "1", "--images", "2",
                        "--seed", "5", "--dicomdir"}));
  return outside;
}

TEST_F(ActionsConfinement, HostilePathsAreRefusedPerFieldAndNothingIsWritten) {
  makeMedium();
  const std::string outside = makeOutsideMedium(fx);
  const std::string key = filesBySeries(mediumHost()).begin()->first;
  const std::string hostile[] = {
      "/etc",
      outside,
      outside + "/new",
      "d:\\..\\..",
      "d:\\qx archive\\..\\..\\..\\etc",
      "d:\\Export\\..\\..\\..\\etc",
      "c:\\xampp\\htdocs\\x",
      "C:/XAMPP/htdocs/Quorin",
      "d:\\" + std::string(300, 'x'),
      "q:\\",
      "..\\..\\etc",
  };
  const auto before = treeOf(fx.dir().path());
  for (const std::string& path : hostile) {
    SCOPED_TRACE(path);
    const std::string p = urlEncode(path);
    struct Request {
      std::string query, field;
    } requests[] = {
        {"qryexdata=Export&cb0=on&cb2=on&export_path=" + p, "export_path"},
        {"qrycddata=Export&fs=" + urlEncode("d:\\qx medium") + "&cb_" + key + "=on&export_path=" + p, "export_path"},
        {"qrycddata=Export&fs=" + p + "&cb_" + key + "=on&export_path=" + urlEncode("d:\\cd export"), "fs"},
        {"qrycddata=View&fs=" + p + "&cb_" + key + "=on", "fs"},
        {"qryexcd=1&fs=" + p, "fs"},
        {"qryexrep=1&directory=" + p, "directory"},
    };
    for (const Request& r : requests) {
      // The web root and another drive's tree are fine to read from.
      const bool readable = r.field != "export_path" && path.find("htdocs") != std::string::npos;
      if (readable) continue;
      std::string page = run(r.query);
      EXPECT_EQ(countOf(page, "Field " + r.field + " refused: "), 1u) << r.query << "\n" << page;
      EXPECT_EQ(page.find("Copy "), std::string::npos) << r.query;
      EXPECT_EQ(page.find("<tr>"), std::string::npos) << r.query;  // no series listed
    }
  }
  EXPECT_EQ(treeOf(fx.dir().path()), before);
}

TEST_F(ActionsConfinement, DotsInsideTheDriveAreResolvedByName) {
  std::string page = run("qryexdata=Export&cb0=on&export_path=" + urlEncode("d:\\no\\such\\..\\..\\qx out"));
  EXPECT_EQ(countOf(page, "Copy d:\\qx archive\\"), 3u) << page;
  EXPECT_EQ(countOf(page, " to d:\\qx out\\"), 3u) << page;
  EXPECT_EQ(listDirectory(fx.drives() + "/d/qx out").size(), 3u);
  EXPECT_FALSE(fileExists(fx.drives() + "/d/no"));
}

TEST_F(ActionsConfinement, OneRecordNamedSeveralWaysIsExportedOnce) {
  std::string page = run("qryexdata=Export&cb0=on&cb00=on&cb000=on&cb%2B0=on&cb-0=on&cb%200=on&cb1=on&cb01=on"
                         "&export_path=" + urlEncode("d:\\once"));
  EXPECT_EQ(countOf(page, "Copy "), 6u) << page;  // two series of three images
  EXPECT_EQ(countOf(page, "<p>Series copy completed</p>\n"), 2u);
  EXPECT_EQ(listDirectory(fx.drives() + "/d/once").size(), 6u);
}

TEST_F(ActionsConfinement, ExportAskedForByAnotherSiteWritesNothing) {
  const std::string query = "qryexdata=Export&cb0=on&export_path=" + urlEncode("d:\\cross");
  const std::map<std::string, std::string> foreign[] = {
      {{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://127.0.0.1:8081"}},
      {{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_REFERER", "http://127.0.0.1:8081/attack.html"}},
      {{"HTTP_SEC_FETCH_SITE", "cross-site"}},
  };
  for (const auto& headers : foreign) {
    std::string page = run(query, "0", headers);
    EXPECT_NE(page.find("<p>Request refused: "), std::string::npos) << page;
    EXPECT_FALSE(fileExists(fx.drives() + "/d/cross"));
  }
  // The console's own link (a GET) asks first; its form's POST runs.
  const std::map<std::string, std::string> own = {
      {"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://127.0.0.1:8080"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}};
  std::string asked = run(query, "0", own);
  EXPECT_NE(asked.find("id=\"confirm-request\""), std::string::npos) << asked;
  EXPECT_FALSE(fileExists(fx.drives() + "/d/cross"));
  std::string page = fx.post(query, "application/x-www-form-urlencoded", own).body();
  EXPECT_EQ(countOf(page, "Copy "), 3u) << page;
  EXPECT_EQ(listDirectory(fx.drives() + "/d/cross").size(), 3u);
}

}  // namespace
}  // namespace actions_test
