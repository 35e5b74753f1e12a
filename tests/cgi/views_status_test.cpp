// views_status_test.cpp: destination and receiver status tables, with a fake
// CheckSCP.bat that writes a chosen log for each called AE title.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// The fake check: the called AE title (first argument) says what the log
// holds; the log is the last argument (a host path).
const char* kFakeCheck = R"(#!/bin/sh
for a in "$@"; do log="$a"; done
case "$1" in
  UP) printf '0\n' > "$log" ;;
  SLOWUP) sleep 0.02; printf '0\n' > "$log"; sleep 0.02 ;;
  SLOWDOWN) sleep 0.02; printf '1\n' > "$log"; sleep 0.02 ;;
  SECONDLINE) printf '0\n1 no answer\n' > "$log" ;;
  EMPTY) : > "$log" ;;
  DOWN) printf '1\n' > "$log" ;;
  NOLOG) ;;
  REFUSED) printf '1\nwhy: TCP Initialization Error: Connection refused\n' > "$log" ;;
  HUNG) printf '1\nwhy: DUL network read timeout <b>\n' > "$log" ;;
esac
)";

// Receiver rows also show the log link; the fake check script is made executable for every test.
class ViewsStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.writeMarkerTemplate({
        {"TABLE_DESTINATION", "<DEST $key$|$value$|$color$>\n"},
        {"TABLE_RECEIVER", "<REC $key$|$value$|$logfile$|$color$>\n"},
    });
    fx.dir().write("bin/CheckSCP.bat", kFakeCheck);
    chmod(fx.dir().file("bin/CheckSCP.bat").c_str(), 0755);
  }
  // The fake script's directory comes first on PATH, so CheckSCP.bat is found there.
  std::map<std::string, std::string> fakePath() const {
    return {{"PATH", fx.dir().file("bin") + ":/usr/bin:/bin"}};
  }
  // Status fills are merged into their rows before the table is cut out, so a checked page
  // compares like one whose verdicts were written in place.
  std::string destinations(const std::string& query, std::map<std::string, std::string> env = {}) const {
    return inner(settleStatusFills(fx.get(query, env).body()), "<TABLE_DESTINATION_HEADER>\n", "<TABLE_FOOTER>\n");
  }
  GatewayFixture fx;
};

// Without the exact "check" request, rows with an EchoCheck read "unknown" and rows without one
// "echo not configured".
TEST_F(ViewsStatusTest, StatusWithoutCheckRequest) {
  fx.writeConf("Destinations.conf", "[A]\nEchoCheck=UP h 1\n[B]\nOther=x\n[C]\nEchoCheck=UP h 1\n");
  std::string expected = "<DEST A|unknown|" + kShade + ">\n<DEST B|echo not configured|>\n<DEST C|unknown|" +
                         kShade + ">\n";
  EXPECT_EQ(destinations("kv1=hp", fakePath()), expected);
  EXPECT_EQ(destinations("kv1=hp&kv2=Check", fakePath()), expected) << "only exactly \"check\" checks";
}

// A log of "0" and an empty log both read running; "1", or "0" followed by a "1 ..." line, reads
// down. LAST has two EchoCheck lines and the UP one, the last, decides.
TEST_F(ViewsStatusTest, LiveStatusFromTheLog) {
  fx.writeConf("Destinations.conf",
               "[UP]\nEchoCheck=UP h 1\n[SECOND]\nEchoCheck=SECONDLINE h 1\n[EMPTY]\nEchoCheck=EMPTY h 1\n"
               "[DOWN]\nEchoCheck=DOWN h 1\n[NONE]\nx=1\n[LAST]\nEchoCheck=DOWN h 1\nEchoCheck=UP h 1\n");
  EXPECT_EQ(destinations("kv1=hp&kv2=check", fakePath()),
            "<DEST UP|running|" + kShade + ">\n<DEST SECOND|down|>\n<DEST EMPTY|running|" + kShade +
                ">\n<DEST DOWN|down|>\n<DEST NONE|echo not configured|" + kShade + ">\n<DEST LAST|running|>\n");
}

// Each check's own log: "c:\temp\qxcheck-XXXXXX\isSCPRunning.log".
const std::string kOwnLog = R"(c:\\temp\\qxcheck-[A-Za-z0-9]{6}\\isSCPRunning\.log)";

// NOLOG writes nothing: the page reports the failed open of the check's own log and the row reads
// down.
TEST_F(ViewsStatusTest, MissingLogAndMissingScriptAreDown) {
  fx.writeConf("Destinations.conf", "[N]\nEchoCheck=NOLOG h 1\n");
  std::string missingLog = destinations("kv1=hp&kv2=check", fakePath());
  EXPECT_TRUE(std::regex_match(missingLog, std::regex("fopen error " + kOwnLog + "\n<DEST N\\|down\\|" + kShade +
                                                      ">\n")))
      << missingLog;
  // A PATH naming a directory that does not exist means the script can't be run; the message shows
  // the whole command, own log path last.
  std::string missingScript = destinations("kv1=hp&kv2=check", {{"PATH", fx.dir().file("nothing")}});
  EXPECT_TRUE(std::regex_match(missingScript, std::regex("can't invoke CheckSCP.bat NOLOG h 1 " + kOwnLog +
                                                         "\n<DEST N\\|down\\|" + kShade + ">\n")))
      << missingScript;
  // Nothing of the checks is left in c:\temp.
  EXPECT_TRUE(listDirectory(fx.drives() + "/c/temp").empty());
}

// A "0" left in the fixed log path before the check does not make a partner that wrote no log of
// its own count as running.
TEST_F(ViewsStatusTest, AStaleLogDoesNotCount) {
  fx.dir().write("drives/c/temp/isSCPRunning.log", "0\n");
  fx.writeConf("Destinations.conf", "[N]\nEchoCheck=NOLOG h 1\n");
  EXPECT_NE(destinations("kv1=hp&kv2=check", fakePath()).find("<DEST N|down|"), std::string::npos);
}

// LogFile r1 becomes the link /QX/log/r1.log, escaped when it holds markup; R2 has no LogFile and
// an empty link.
TEST_F(ViewsStatusTest, ReceiversWithLogLinksAndShading) {
  fx.writeConf("Receivers.conf",
               "[R1]\nLogFile=r1\nEchoCheck=UP h 1\n[R2]\nEchoCheck=DOWN h 1\n[R3]\nLogFile=r <3>\n");
  std::string table = inner(settleStatusFills(fx.get("kv1=hp&kv2=check", fakePath()).body()),
                            "<TABLE_RECEIVER_HEADER>\n", "<TABLE_FOOTER>\n");
  EXPECT_EQ(table, "<REC R1|running|/QX/log/r1.log|" + kShade + ">\n<REC R2|down||>\n" +
                       "<REC R3|echo not configured|/QX/log/r &lt;3&gt;.log|" + kShade + ">\n");
}

// Without a check request, the trace lists the section and each of its items before the row.
TEST_F(ViewsStatusTest, TraceLines) {
  fx.writeConf("Receivers.conf", "[R1]\nLogFile=r1\nCommand=x y\n");
  std::string table = inner(fx.get("kv1=hp", {{"QUORIN_TRACE", "1"}}).body(), "<TABLE_RECEIVER_HEADER>\n",
                            "<TABLE_FOOTER>\n");
  EXPECT_EQ(table, "0 - mydb.section=R1, num_items=2\n  0 - name=LogFile, value=r1\n"
                   "  1 - name=Command, value=x y\n<REC R1|echo not configured|/QX/log/r1.log|" + kShade + ">\n");
}

// Even with a check requested, no configuration files means empty tables.
TEST_F(ViewsStatusTest, MissingFilesGiveHeaderAndFooterOnly) {
  std::string body = fx.get("kv1=hp&kv2=check", fakePath()).body();
  EXPECT_NE(body.find("<TABLE_DESTINATION_HEADER>\n<TABLE_FOOTER>\n"), std::string::npos);
  EXPECT_NE(body.find("<TABLE_RECEIVER_HEADER>\n<TABLE_FOOTER>\n"), std::string::npos);
}

// Home pages checked in parallel: every check reads the verdict of its own
// script, never that of a check of another request that ran meanwhile.
TEST_F(ViewsStatusTest, ParallelChecksEachSeeTheirOwnAnswer) {
  // Each check waits before and after writing its log, so forty parallel requests overlap; a log
  // shared between checks would let STOPPED read another check's "0".
  fx.writeConf("Destinations.conf", "[RUNNING]\nEchoCheck=SLOWUP h 1\n[STOPPED]\nEchoCheck=SLOWDOWN h 1\n");
  const std::string expected = "<DEST RUNNING|running|" + kShade + ">\n<DEST STOPPED|down|>\n";
  constexpr int kRequests = 40;
  std::vector<std::string> tables(kRequests);
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.emplace_back([&, i] { tables[static_cast<size_t>(i)] = destinations("kv1=hp&kv2=check", fakePath()); });
  for (auto& request : requests) request.join();
  int wrong = 0;
  // Counts the tables that differ from the expected one.
  for (const auto& table : tables) wrong += table != expected;
  EXPECT_EQ(wrong, 0) << "first: " << tables[0];
  EXPECT_TRUE(listDirectory(fx.drives() + "/c/temp").empty()) << "every check removes its own log";
}

// A site's own script that ignores the log it is given and writes the fixed
// c:\temp\isSCPRunning.log is still understood.
TEST_F(ViewsStatusTest, ScriptWritingTheFixedLogIsStillRead) {
  // The fixed log path in the fake c: drive, written by every call of this script.
  const std::string fixedLog = fx.drives() + "/c/temp/isSCPRunning.log";
  fx.dir().write("bin/CheckSCP.bat", "#!/bin/sh\ncase \"$1\" in UP) echo 0 ;; *) echo 1 ;; esac > '" + fixedLog + "'\n");
  chmod(fx.dir().file("bin/CheckSCP.bat").c_str(), 0755);
  fx.writeConf("Destinations.conf", "[A]\nEchoCheck=UP h 1\n[B]\nEchoCheck=DOWN h 1\n");
  EXPECT_EQ(destinations("kv1=hp&kv2=check", fakePath()),
            "<DEST A|running|" + kShade + ">\n<DEST B|down|>\n");
}

// Each checked row says when its check ran and, when the partner is down,
// the reason the script gave; unchecked rows say neither. "only" checks the
// partner of that name alone.
TEST_F(ViewsStatusTest, CheckTimeReasonAndSinglePartner) {
  // The template shows the check time and the reason, and only those.
  fx.writeMarkerTemplate({{"TABLE_DESTINATION", "<DEST $key$|$value$|$checked$|$reason$>\n"}});
  fx.writeConf("Destinations.conf", "[UP]\nEchoCheck=UP h 1\n[REFUSED]\nEchoCheck=REFUSED h 1\n"
                                    "[HUNG]\nEchoCheck=HUNG h 1\n[OLD]\nEchoCheck=DOWN h 1\n[NONE]\nx=1\n");
  // A rough HH:MM:SS form; the exact time differs from run to run.
  const std::string time = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]";
  struct Case {
    std::string query;
    // The reason is the text after "why: " on a down log's second line, escaped; OLD gives none,
    // so its field stays empty.
    std::string expected;  // a regular expression
  } cases[] = {
      {"kv1=hp&kv2=check",
       "<DEST UP\\|running\\|" + time + "\\|>\n<DEST REFUSED\\|down\\|" + time +
           "\\|TCP Initialization Error: Connection refused>\n<DEST HUNG\\|down\\|" + time +
           "\\|DUL network read timeout &lt;b&gt;>\n<DEST OLD\\|down\\|" + time +
           "\\|>\n<DEST NONE\\|echo not configured\\|\\|>\n"},
      {"kv1=hp",
       "<DEST UP\\|unknown\\|\\|>\n<DEST REFUSED\\|unknown\\|\\|>\n<DEST HUNG\\|unknown\\|\\|>\n"
       "<DEST OLD\\|unknown\\|\\|>\n<DEST NONE\\|echo not configured\\|\\|>\n"},
      {"kv1=hp&kv2=check&only=REFUSED",
       "<DEST UP\\|unknown\\|\\|>\n<DEST REFUSED\\|down\\|" + time +
           "\\|TCP Initialization Error: Connection refused>\n<DEST HUNG\\|unknown\\|\\|>\n"
           "<DEST OLD\\|unknown\\|\\|>\n<DEST NONE\\|echo not configured\\|\\|>\n"},
      {"kv1=hp&kv2=check&only=NOBODY",
       "<DEST UP\\|unknown\\|\\|>\n<DEST REFUSED\\|unknown\\|\\|>\n<DEST HUNG\\|unknown\\|\\|>\n"
       "<DEST OLD\\|unknown\\|\\|>\n<DEST NONE\\|echo not configured\\|\\|>\n"},
  };
  // "only=REFUSED" checks that row alone; a name no section has checks nothing, and every
  // EchoCheck row reads "unknown".
  for (const Case& c : cases) {
    std::string table = destinations(c.query, fakePath());
    EXPECT_TRUE(std::regex_match(table, std::regex(c.expected))) << c.query << "\n" << table;
  }
  // Every check, including those of the single-partner cases, removes its own log.
  EXPECT_TRUE(listDirectory(fx.drives() + "/c/temp").empty());
}

}  // namespace
