// dicomdb_watcher_test.cpp: the new-image watcher (qxwatch) keeps a
// location's pages fresh without a walk: each kind of change shows within
// a short bound; without it the pages say so and stay correct; readers
// never see half an update; the attribute query reads the same from the
// index as from the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace {

// How long a change may take to show in this test: the watcher gathers
// events for a moment and stamps its look every second here.
constexpr auto kBound = std::chrono::seconds(8);

class DicomdbWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.writeMarkerTemplate();
    ASSERT_TRUE(runQxgen({"--out", archive(), "--patients", "2", "--studies", "1", "--series", "2", "--images", "2",
                          "--seed", "31", "--names", "ALPHA^ONE,BETA^TWO"}));
    ASSERT_TRUE(runQxgen({"--out", gw.dir().file("src"), "--patients", "3", "--studies", "1", "--series", "1",
                          "--images", "1", "--seed", "32", "--names", "NEW^COMER,OTHER^ONE,THIRD^PERSON"}));
    gw.writeConf("DatabaseLocations.conf", "[1]\nDevice=Disk one\nDirectory=d:\\Archive\\W\n");
    ASSERT_NE(tree().find("8 images"), std::string::npos);  // the index is built
  }
  void TearDown() override { stopWatcher(); }

  std::string archive() const { return gw.drives() + "/d/Archive/W"; }
  std::string source(int patient) const { return gw.dir().file("src/P" + std::to_string(patient) + "/S1/R1/I1.dcm"); }
  std::string tree() const { return gw.post("dbex=Show&db_1=on").body(); }

  void startWatcher() {
    spawnWatcher();
    // Watching once the location's watch file is locked: the pages say so.
    auto until = std::chrono::steady_clock::now() + kBound;
    while (tree().find("looked for new images ") == std::string::npos || tree().find("no new-image") != std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the watcher did not start watching";
      usleep(100000);
    }
  }
  void spawnWatcher() {
    std::vector<std::string> args = {std::string(QX_BUILD_DIR) + "/qxwatch", "--stamp-seconds", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (auto& [k, v] : gw.env()) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(0, posix_spawn(&watcher_, argv[0], nullptr, nullptr, argv.data(), envp.data()));
  }
  void stopWatcher() {
    if (watcher_ <= 0) return;
    kill(watcher_, SIGTERM);
    int status = 0;
    waitpid(watcher_, &status, 0);
    watcher_ = 0;
  }

  // The tree page once what holds is true, within the bound; "" when never.
  std::string treeOnce(const std::function<bool(const std::string&)>& holds) const {
    auto until = std::chrono::steady_clock::now() + kBound;
    do {
      std::string page = tree();
      if (holds(page)) return page;
      usleep(200000);
    } while (std::chrono::steady_clock::now() < until);
    return "";
  }

  // A change to the location and what the tree then shows.
  struct Change {
    const char* what;
    std::function<void()> apply;
    const char* count;  // the image count the tree then shows
    const char* shows;  // a patient the tree then holds, or null
    const char* gone;   // a patient it no longer holds, or null
    bool seenIn(const std::string& page) const {
      auto has = [&](const char* text) { return page.find(text) != std::string::npos; };
      return has(("\n" + std::string(count) + "\n").c_str()) && (!shows || has(shows)) && (!gone || !has(gone));
    }
  };
  // A new file in an existing series directory, its removal, a new series
  // directory: each seen by any way of looking for new images.
  std::vector<Change> directoryChanges() const {
    const std::string series = archive() + "/P1/S1/R1";
    return {
        {"a new file in an existing series directory", [=] { fs::copy_file(source(1), series + "/new.dcm"); },
         "9 images", "NEW^COMER", nullptr},
        {"a removed file", [=] { fs::remove(series + "/new.dcm"); }, "8 images", nullptr, "NEW^COMER"},
        {"a new series directory",
         [this] {
           fs::create_directories(archive() + "/P9/S1/R1");
           fs::copy_file(source(2), archive() + "/P9/S1/R1/x.dcm");
         },
         "9 images", "OTHER^ONE", nullptr},
    };
  }

  GatewayFixture gw;
  pid_t watcher_ = 0;
};

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

TEST_F(DicomdbWatcher, EveryKindOfChangeShowsWithinTheBound) {
  startWatcher();
  std::vector<Change> cases = directoryChanges();
  cases.push_back({"a file replaced by rename",
                   [&] {
                     fs::copy_file(source(3), archive() + "/P9/S1/incoming.tmp");
                     fs::rename(archive() + "/P9/S1/incoming.tmp", archive() + "/P9/S1/R1/x.dcm");
                   },
                   "9 images", "THIRD^PERSON", "OTHER^ONE"});
  cases.push_back({"a file rewritten in place",
                   [&] {
                     std::ifstream in(source(1), std::ios::binary);
                     std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                     std::ofstream out(archive() + "/P9/S1/R1/x.dcm", std::ios::binary | std::ios::trunc);
                     out << bytes;
                   },
                   "9 images", "NEW^COMER", "THIRD^PERSON"});
  for (const Change& c : cases) {
    SCOPED_TRACE(c.what);
    c.apply();
    std::string page = treeOnce([&](const std::string& p) { return c.seenIn(p); });
    EXPECT_NE(page, "") << tree();
    EXPECT_TRUE(std::regex_search(page, std::regex("<span class=\"freshness\">looked for new images [0-9]+ s ago</span>")))
        << page;
  }
}

TEST_F(DicomdbWatcher, WithoutTheWatcherPagesSaySoAndStayCorrect) {
  startWatcher();
  stopWatcher();
  fs::copy_file(source(1), archive() + "/P2/S1/R1/late.dcm");
  // The look bounded in time still finds the change at this size, and the
  // page names the bound.
  std::string page = tree();
  EXPECT_TRUE(has(page, "\n9 images\n")) << page;
  EXPECT_TRUE(has(page, "NEW^COMER"));
  EXPECT_TRUE(std::regex_search(page, std::regex("no new-image watcher is running for this location \\(Restart "
                                                 "servers starts it\\): looked for new images now, in all [0-9]+ "
                                                 "directories \\(a look is bounded to 1 s\\)")))
      << page;
  // A bound too short for every directory (0: one directory a look): the page says how far it got,
  // and the next looks go on from there until the change is found.
  fs::copy_file(source(2), archive() + "/P2/S1/R1/later.dcm");
  std::string partial = gw.post("dbex=Show&db_1=on", "application/x-www-form-urlencoded",
                                {{"QX_FRESHNESS_CHECK_MS", "0"}})
                            .body();
  EXPECT_TRUE(std::regex_search(partial, std::regex("looked for new images in 1 of [0-9]+ directories within the "
                                                    "bound of 0 ms; the next look goes on from there")))
      << partial;
  EXPECT_NE(treeOnce([](const std::string& p) { return has(p, "\n10 images\n") && has(p, "OTHER^ONE"); }), "");
}

// The watcher's first start makes its watch file, which changes the
// location's top directory: it records that directory and the new ones
// below it, not every directory the index knows.
TEST_F(DicomdbWatcher, AStartRecordsWhatChangedNotEveryDirectoryBelowIt) {
  // Directories listed within two seconds of a change keep no time in the
  // index (they may change again within the same time stamp): an open after
  // that records their times.
  sleep(3);
  tree();
  fs::create_directories(archive() + "/P9/S1/R1");
  fs::copy_file(source(2), archive() + "/P9/S1/R1/x.dcm");
  spawnWatcher();
  // Watching: the watch file locked and stamped. No page opens the location
  // meanwhile, so what the set-up recorded stays in the index.
  const std::string watchFile = archive() + "/.qxportal-watch";
  auto until = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    struct stat st;
    if (stat(watchFile.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the watcher did not start watching";
    usleep(50000);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2((archive() + "/.qxportal-index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  std::vector<std::string> dirty;
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT path FROM dirty ORDER BY path", -1, &q, nullptr));
  while (sqlite3_step(q) == SQLITE_ROW) dirty.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);
  sqlite3_close(db);
  EXPECT_EQ(dirty, (std::vector<std::string>{"", "P9", "P9/S1", "P9/S1/R1"}));
  EXPECT_NE(treeOnce([](const std::string& p) { return has(p, "\n9 images\n") && has(p, "OTHER^ONE"); }), "");
}

// A location too large for a page's bounded look (here: a bound of 0 ms,
// one directory a look) is looked at in the background from then on: pages
// take that look's records, say how old it is, and see each change within
// the bound; a request from another site's page starts no look.
TEST_F(DicomdbWatcher, ALocationTooLargeForTheBoundIsLookedAtInTheBackground) {
  const std::string lookFile = archive() + "/.qxportal-look";
  auto page = [&](std::map<std::string, std::string> extra = {}) {
    extra.emplace("QX_FRESHNESS_CHECK_MS", "0");
    extra.emplace("QX_BACKGROUND_LOOK_MS", "300");
    return gw.post("dbex=Show&db_1=on", "application/x-www-form-urlencoded", extra).body();
  };
  auto pageOnce = [&](const std::function<bool(const std::string&)>& holds) {
    auto until = std::chrono::steady_clock::now() + kBound;
    do {
      std::string p = page();
      if (holds(p)) return p;
      usleep(200000);
    } while (std::chrono::steady_clock::now() < until);
    return std::string();
  };
  EXPECT_TRUE(has(page(), "within the bound of 0 ms"));  // the page's own look, which cannot finish
  const std::regex background("no new-image watcher is running for this location \\(Restart servers starts it\\): "
                              "looked for new images [0-9]+ s ago, in the background, over all its directories");
  EXPECT_NE(pageOnce([&](const std::string& p) { return std::regex_search(p, background); }), "") << page();

  for (const Change& c : directoryChanges()) {
    SCOPED_TRACE(c.what);
    c.apply();
    std::string p = pageOnce([&](const std::string& p) { return c.seenIn(p); });
    EXPECT_NE(p, "") << page();
    EXPECT_TRUE(std::regex_search(p, background)) << p;
  }

  // Another site's page (the query form, which reads the locations), with
  // a look due: it looks itself, within its bound, and the last look's time
  // stays as it was.
  ASSERT_TRUE(has(gw.get("kv1=idxgen").body(), "records"));  // the form reads the locations once the index exists
  auto before = fs::last_write_time(lookFile);
  usleep(400000);
  std::string foreign = gw.get("kv1=query", {{"QX_FRESHNESS_CHECK_MS", "0"},
                                             {"QX_BACKGROUND_LOOK_MS", "300"},
                                             {"HTTP_SEC_FETCH_SITE", "cross-site"}})
                            .body();
  EXPECT_TRUE(has(foreign, "within the bound of 0 ms")) << foreign;
  usleep(300000);
  EXPECT_EQ(before, fs::last_write_time(lookFile));
  // A look that cannot be started: the page looks itself, as without one.
  std::string unstarted = page({{"QX_WATCH_PROGRAM", gw.dir().file("no-such-qxwatch")}});
  EXPECT_TRUE(has(unstarted, "within the bound of 0 ms")) << unstarted;
}

// The query form names a location changed since the series index was
// built. While the watcher runs, an index still in the state idxgen read it
// from is not even opened; every change moves that state, so each kind
// still shows within the bound, and idxgen makes the location current again.
TEST_F(DicomdbWatcher, TheQueryFormNamesEveryChangeSinceTheSeriesIndex) {
  startWatcher();
  const std::string changed = "Changed since then: Disk one.";
  auto formOnce = [&](const std::function<bool(const std::string&)>& holds) {
    auto until = std::chrono::steady_clock::now() + kBound;
    do {
      std::string p = gw.get("kv1=query").body();
      if (holds(p)) return p;
      usleep(200000);
    } while (std::chrono::steady_clock::now() < until);
    return std::string();
  };
  const std::regex watched("<p class=\"freshness\">Disk one: looked for new images [0-9]+ s ago</p>");
  for (const Change& c : directoryChanges()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(has(gw.get("kv1=idxgen").body(), "records"));
    EXPECT_TRUE(has(readFile(gw.root() + "/work/series-index-stamps"), "\td:\\Archive\\W\n"));
    std::string quiet = gw.get("kv1=query").body();
    EXPECT_FALSE(has(quiet, changed)) << quiet;
    EXPECT_TRUE(std::regex_search(quiet, watched)) << quiet;

    c.apply();
    std::string named = formOnce([&](const std::string& p) { return has(p, changed); });
    EXPECT_NE(named, "") << "never named";
    EXPECT_TRUE(std::regex_search(named, watched)) << named;
    // The tree takes the change in; the series index still lacks it.
    ASSERT_NE(treeOnce([&](const std::string& p) { return c.seenIn(p); }), "");
    EXPECT_TRUE(has(gw.get("kv1=query").body(), changed));
  }
}

// Readers open the index again and again while images arrive and the
// watcher records them: every reader sees a whole state (the images the
// index counts are the images it lists), never half a refresh.
TEST_F(DicomdbWatcher, ReadersNeverSeeHalfAnUpdate) {
  startWatcher();
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0}, reads{0};
  std::string index = archive() + "/.qxportal-index.sqlite";
  std::thread reader([&] {
    while (!done) {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        long long counted = -1, listed = -2;
        sqlite3_exec(
            db, "SELECT value FROM meta WHERE key = 'images'",
            [](void* out, int, char** v, char**) { *static_cast<long long*>(out) = atoll(v[0]); return 0; },
            &counted, nullptr);
        sqlite3_exec(
            db, "SELECT count(*) FROM images",
            [](void* out, int, char** v, char**) { *static_cast<long long*>(out) = atoll(v[0]); return 0; },
            &listed, nullptr);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        if (counted >= 0 && listed >= 0) {
          ++reads;
          if (counted != listed) ++mismatches;
        }
      }
      sqlite3_close(db);
      usleep(2000);
    }
  });
  fs::create_directories(archive() + "/P7/S1/R1");
  for (int i = 0; i < 12; ++i) {
    fs::copy_file(source(1 + i % 3), archive() + "/P7/S1/R1/n" + std::to_string(i) + ".dcm");
    if (i % 3 == 2) tree();  // pages take the records in meanwhile
  }
  EXPECT_NE(treeOnce([](const std::string& p) { return has(p, "\n20 images\n"); }), "");
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

// The attributes the index keeps give the same rows as reading each
// series' first image: a criterion on an attribute the index does not keep
// (SOP Instance UID, matching anything) makes the query read the files.
TEST_F(DicomdbWatcher, AttributeQueryFromTheIndexEqualsTheFiles) {
  ASSERT_NE(gw.get("kv1=idxgen").body().find("Write"), std::string::npos);
  const char* criteria[] = {"att_00080060=ct", "att_00100010=alpha", "att_00100010=*two", "att_00100040=M",
                            "att_00100010=&att_00080060=", "att_00081030=study", "att_0008103E=%3F%3F*2*",
                            "att_00080080=nowhere"};
  for (const char* c : criteria) {
    SCOPED_TRACE(c);
    std::string fromIndex = gw.post(std::string("qryexatt=1&fs=1&") + c).body();
    std::string fromFiles = gw.post(std::string("qryexatt=1&fs=1&") + c + "&att_00080018=*").body();
    // The search lines name the criteria; the rows must be the same.
    auto rows = [](const std::string& page) {
      std::string out;
      std::regex row("<tr>.*\n");
      for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator(); ++it)
        out += it->str();
      return out;
    };
    EXPECT_EQ(rows(fromIndex), rows(fromFiles)) << fromIndex;
  }
}

}  // namespace
