// What an operator sees of a series action besides its lines: a progress
// marker after every image, one summary line at the end, the diagnostics
// folded, and a form's one-time token that keeps a reload from running a
// Send or an Export twice.
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

class ActionsOutcome : public ActionsArchive {
 protected:
  std::string exportHost() const { return fx.drives() + "/d/qx export"; }
  std::string exportQuery(const std::string& rows) const {
    return "qryexdata=Export&" + rows + "&export_path=" + urlEncode("d:\\qx export");
  }
  std::string tokens() const { return fx.root() + "/work/tokens"; }
};

// The markers of one page as (done, total) pairs, in page order.
std::vector<std::pair<int, int>> progressOf(const std::string& page) {
  std::vector<std::pair<int, int>> markers;
  std::regex marker(
      R"re(<span class="progress" data-done="(\d+)" data-total="(\d+)" data-unit="image" data-label="[^"]*" hidden></span>)re");
  for (std::sregex_iterator it(page.begin(), page.end(), marker), end; it != end; ++it)
    markers.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return markers;
}

TEST_F(ActionsOutcome, EveryImageAddsAProgressMarkerBeforeTheSeriesEnds) {
  std::string page = runWithProgress(exportQuery("cb0=on&cb2=on"));
  // The whole job counts: the second series goes on from the first, and a
  // marker at its start names it.
  std::vector<std::pair<int, int>> expected = {{0, 6}, {1, 6}, {2, 6}, {3, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}};
  EXPECT_EQ(progressOf(page), expected) << page;
  EXPECT_NE(page.find("data-label=\"Series 2 of 2 \xC2\xB7 6 of 6 images \xC2\xB7 d:\\qx export\""), std::string::npos)
      << page;
  // The last marker of a series comes before its completion line.
  size_t lastMarker = page.rfind("data-done=\"6\"");
  EXPECT_LT(lastMarker, page.rfind("<p>Series copy completed</p>"));
}

struct SummaryCase {
  const char* name;
  std::string query;
  std::string summary;  // the page's last line before the footer
};

TEST_F(ActionsOutcome, EveryActionEndsWithOneSummaryLine) {
  fx.writeConf("receivers.conf", "[BROKEN]\nSendCommand=false\n");
  const std::vector<SummaryCase> cases = {
      {"export of two series", exportQuery("cb0=on&cb2=on"),
       "<p class=\"summary ok\">Export completed: 6 images of 2 series copied.</p>\n"},
      {"send whose command fails",
       "qryexdata=Send&cb1=on&AET_selection=0",
       "<div class=\"summary failed\"><p>Send finished with failures: 0 of 3 images sent, 0 series complete, 1 "
       "failed:</p>\n<ul class=\"failures\">\n<li>Series "},
      {"a row beyond the index", exportQuery("cb0=on&cb77=on"),
       // cb0 was exported by the first case: its files are there already.
       "<div class=\"summary failed\"><p>Export finished with failures: 0 of 3 images copied, 3 already there and "
       "not copied again, 1 series complete, 1 failed:</p>\n<ul class=\"failures\">\n<li>Record 77 skipped: not in the series index</li>\n</ul></div>\n"},
  };
  for (const auto& c : cases) {
    std::string page = run(c.query);
    size_t at = page.find("summary ");
    ASSERT_NE(at, std::string::npos) << c.name << "\n" << page;
    EXPECT_EQ(page.compare(page.rfind('<', at), c.summary.size(), c.summary), 0) << c.name << "\n" << page;
    EXPECT_EQ(countOf(page, "class=\"summary"), 1u) << c.name;
    EXPECT_LT(page.find("</details>"), at) << c.name;  // diagnostics above, folded
  }
  // The failed send names the series with its image count.
  std::string failed = run("qryexdata=Send&cb1=on&AET_selection=0");
  EXPECT_NE(failed.find(": 3 of 3 images failed</li>"), std::string::npos) << failed;
}

TEST_F(ActionsOutcome, DiagnosticLinesStayInThePageFolded) {
  std::string page = run(exportQuery("cb0=on"));
  size_t open = page.find("<details class=\"diag\"><summary>Request details</summary>\n");
  ASSERT_NE(open, std::string::npos) << page;
  size_t close = page.find("</details>\n", open);
  std::string folded = page.substr(open, close - open);
  EXPECT_NE(folded.find("what=Export<br>\n"), std::string::npos) << folded;
  EXPECT_NE(folded.find("List of All Submitted Form Field Names:"), std::string::npos) << folded;
  EXPECT_NE(folded.find("<li>idx 0\ncb0\n"), std::string::npos) << folded;
}

TEST_F(ActionsOutcome, ARepeatedTokenDoesNotRunAgainAndOffersAFreshForm) {
  const std::string token(32, 'a');
  std::string query = exportQuery("cb0=on") + "&token=" + token;
  std::string first = run(query);
  ASSERT_NE(first.find("<p>Series copy completed</p>"), std::string::npos) << first;
  ASSERT_EQ(listDirectory(exportHost()).size(), 3u);
  // Files removed after the first run would be copied again by a second.
  std::filesystem::remove_all(exportHost());

  std::string again = run(query);
  EXPECT_FALSE(std::filesystem::exists(exportHost()));
  EXPECT_EQ(again.find("Copy "), std::string::npos) << again;
  EXPECT_NE(again.find("<p class=\"summary failed\">Not run again: this Export already ran at "), std::string::npos)
      << again;
  // The form carries every field but the token and the button, a fresh token,
  // and the button of the same action.
  EXPECT_NE(again.find("<input type=\"hidden\" name=\"cb0\" value=\"on\">"), std::string::npos) << again;
  EXPECT_NE(again.find("<input type=\"hidden\" name=\"export_path\" value=\"d:\\qx export\">"), std::string::npos);
  EXPECT_NE(again.find("<button type=\"submit\" name=\"qryexdata\" value=\"Export\">Export again</button>"),
            std::string::npos);
  std::smatch fresh;
  ASSERT_TRUE(std::regex_search(again, fresh, std::regex("name=\"token\" value=\"([0-9a-f]{32})\"")));
  EXPECT_NE(fresh[1].str(), token);
  EXPECT_EQ(countOf(again, "name=\"token\""), 1u);

  // The fresh token runs it once more.
  std::string onPurpose = run(exportQuery("cb0=on") + "&token=" + fresh[1].str());
  EXPECT_NE(onPurpose.find("<p>Series copy completed</p>"), std::string::npos) << onPurpose;
  EXPECT_EQ(listDirectory(exportHost()).size(), 3u);
}

TEST_F(ActionsOutcome, TokensDecideOnlyWhenPresentAndWellFormed) {
  struct Case {
    const char* name;
    std::string tokenPart;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"no token: runs as always", "", true},
      {"no token again: runs again", "", true},
      {"a token this console could not have written", "&token=../../x", false},
      {"upper-case digits are not a token", "&token=" + std::string(32, 'A'), false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(exportHost());
    std::string page = run(exportQuery("cb0=on") + c.tokenPart);
    EXPECT_EQ(std::filesystem::exists(exportHost()), c.runs) << c.name << "\n" << page;
    if (!c.runs) {
      EXPECT_NE(page.find("Not run: the form's one-time token is not one this console wrote."), std::string::npos)
          << c.name << "\n" << page;
    }
  }
  // Nothing was recorded outside the token directory.
  EXPECT_FALSE(fileExists(fx.root() + "/x"));
  // View does not spend a token: it changes nothing, and a reload shows it again.
  const std::string token(32, 'b');
  for (int i = 0; i < 2; ++i) {
    std::string view = run("qryexdata=View&cb0=on&token=" + token);
    EXPECT_EQ(view.find("Not run"), std::string::npos) << view;
  }
}

TEST_F(ActionsOutcome, RecordsOlderThanADayAreRemoved) {
  run(exportQuery("cb0=on") + "&token=" + std::string(32, 'c'));
  std::string old = tokens() + "/t_" + std::string(32, 'd');
  std::string recent = tokens() + "/t_" + std::string(32, 'c');
  { std::ofstream(old) << "Send\n"; }
  struct utimbuf times{};
  times.actime = times.modtime = time(nullptr) - 2 * 24 * 60 * 60;
  ASSERT_EQ(utime(old.c_str(), &times), 0);
  // The store is pruned at most once a minute: the last pruning was long ago.
  ASSERT_EQ(utime((tokens() + "/pruned").c_str(), &times), 0);
  run(exportQuery("cb0=on") + "&token=" + std::string(32, 'e'));
  EXPECT_FALSE(fileExists(old));
  EXPECT_TRUE(fileExists(recent));
}

TEST_F(ActionsOutcome, EveryResultFormCarriesAFreshToken) {
  fx.installRealTemplate();
  makeMedium();
  std::set<std::string> seen;
  for (const std::string& query : {std::string("qryex=Query&patient_name="), std::string("qryex=Query&patient_name="),
                                   std::string("qryexcd=Query&fs=") + urlEncode("d:\\qx medium")}) {
    CgiResult r = fx.post(query);
    std::smatch token;
    std::string body = r.body();
    ASSERT_TRUE(std::regex_search(body, token, std::regex("<input type=\"hidden\" name=\"token\" value=\"([0-9a-f]{32})\">")))
        << query << "\n" << body;
    seen.insert(token[1].str());
  }
  EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace actions_test
