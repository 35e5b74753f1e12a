// metrics_endpoint_test.cpp: "kv1=metrics" run as the web server runs it:
// the response header, every family from the files the console reads,
// partner checks through a fake CheckSCP.bat (one that never ends among
// them), who may read, and the answer when the configuration is unreadable.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

// The fake check: the called AE title (first argument) says what happens;
// the log is the last argument. HANG starts a child that would outlive the
// check and names it in hang.pid beside the script.
const char* kFakeCheck = R"(#!/bin/sh
for a in "$@"; do log="$a"; done
case "$1" in
  UP) printf '0\n' > "$log" ;;
  DOWN) printf '1\nwhy: refused\n' > "$log" ;;
  HANG) sleep 60 & echo $! > "${0%/*}/hang.pid"; wait ;;
esac
)";

class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.writeMarkerTemplate();
    fx.dir().write("bin/CheckSCP.bat", kFakeCheck);
    // The fake check must be executable: the program starts it through PATH, and without the
    // execute bit no partner check could run.
    chmod(fx.dir().file("bin/CheckSCP.bat").c_str(), 0755);
  }
  CgiResult scrape(std::map<std::string, std::string> env = {}) const {
    env.emplace("PATH", fx.dir().file("bin") + ":/usr/bin:/bin");
    env.emplace("REMOTE_ADDR", "127.0.0.1");
    return fx.get("kv1=metrics", env);
  }
  GatewayFixture fx;
};

// The sample lines of a body, "name{labels}" -> value text.
std::map<std::string, std::string> samples(const std::string& body) {
  // Maps each sample line to its value; a duplicate key keeps the value seen last.
  std::map<std::string, std::string> found;
  std::istringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    // HELP and TYPE lines and blank lines carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the last space keeps label values that contain spaces, such as a quoted partner
    // name, inside the key. With no space, rfind gives npos, npos + 1 wraps to 0, and the whole
    // line becomes both key and value.
    size_t space = line.rfind(' ');
    found[line.substr(0, space)] = line.substr(space + 1);
  }
  return found;
}

// Sets the file's access and modification times to now minus seconds, so an age of 600 means the
// file was last touched ten minutes ago. A failed ASSERT here ends only this helper, not the
// calling test.
void setAge(const std::string& hostFile, int seconds) {
  struct timeval times[2];
  gettimeofday(&times[0], nullptr);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimes(hostFile.c_str(), times), 0) << hostFile;
}

// Returns -1 for a missing series, so an EXPECT_NEAR against a positive time or an EXPECT_GE
// against 0 fails instead of throwing.
double number(const std::map<std::string, std::string>& found, const std::string& series) {
  auto at = found.find(series);
  return at == found.end() ? -1 : std::stod(at->second);
}

TEST_F(MetricsEndpointTest, EveryFamilyFromTheConsolesFiles) {
  // The word after EchoCheck= reaches the fake script as $1: UP writes 0, and DOWN writes 1 with a
  // reason. PRINTER has no EchoCheck and so must have no series.
  fx.writeConf("Destinations.conf", "[MAIN]\nEchoCheck=UP 127.0.0.1 104\n[OFF]\nEchoCheck=DOWN 127.0.0.1 105\n"
                                    "[PRINTER]\nDescription=no check\n");
  fx.writeConf("Receivers.conf", "[STORE1]\nEchoCheck=UP 127.0.0.1 11112\n[STORE2]\nEchoCheck=DOWN h 1\n");
  // DB2's directory is never created, so it must report location_up 0 and no index timestamp.
  fx.writeConf("DatabaseLocations.conf",
               "[1]\nDevice=DB1\nDirectory=d:\\Archive\\DB1\n[2]\nDevice=DB2\nDirectory=d:\\Archive\\gone\n");
  fx.dir().write("drives/d/Archive/DB1/.qxportal-index.sqlite", "x");
  // An index aged 600 s must appear as a timestamp of now − 600, within 5 s.
  setAge(fx.drives() + "/d/Archive/DB1/.qxportal-index.sqlite", 600);
  // The size is three 768-byte units plus 100 bytes, and the expected record count of 3 shows the
  // trailing 100 bytes are not counted.
  fx.dir().write("drives/d/HalvornRoot/FDB/dblocations.dat", std::string(3 * 768 + 100, '\0'));
  setAge(fx.root() + "/FDB/dblocations.dat", 7200);
  // Only files named like queue jobs count, so the queue holds 2 jobs and notes.txt is ignored.
  // The older job is aged 3000 s, which gives the oldest-job age.
  fx.dir().write("drives/d/HalvornRoot/Queue/02_CJ_20261214_100000_000", "storescu x d:\\a\\*\n");
  fx.dir().write("drives/d/HalvornRoot/Queue/02_CJ_20261214_110000_000", "storescu x d:\\b\\*\n");
  fx.dir().write("drives/d/HalvornRoot/Queue/notes.txt", "not a job\n");
  setAge(fx.root() + "/Queue/02_CJ_20261214_100000_000", 3000);

  CgiResult result = scrape();
  EXPECT_EQ(result.header(),
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nCache-Control: no-store\r\n\r\n");
  std::string body = result.body();
  auto found = samples(body);
  EXPECT_EQ(found["qxportal_partner_up{partner=\"MAIN\",ae_title=\"UP\"}"], "1");
  EXPECT_EQ(found["qxportal_partner_up{partner=\"OFF\",ae_title=\"DOWN\"}"], "0");
  EXPECT_EQ(found["qxportal_partner_check_timed_out{partner=\"MAIN\",ae_title=\"UP\"}"], "0");
  EXPECT_EQ(body.find("PRINTER"), std::string::npos) << "a partner without EchoCheck has no series";
  EXPECT_EQ(found["qxportal_receiver_process_up{receiver=\"STORE1\",ae_title=\"UP\"}"], "1");
  EXPECT_EQ(found["qxportal_receiver_process_up{receiver=\"STORE2\",ae_title=\"DOWN\"}"], "0");
  EXPECT_GE(number(found, "qxportal_partner_echo_duration_seconds{partner=\"MAIN\",ae_title=\"UP\"}"), 0);
  EXPECT_EQ(found["qxportal_partner_check_deadline_seconds"], "9");
  EXPECT_EQ(found["qxportal_location_up{location=\"DB1\",number=\"1\"}"], "1");
  EXPECT_EQ(found["qxportal_location_up{location=\"DB2\",number=\"2\"}"], "0");
  double now = static_cast<double>(time(nullptr));
  EXPECT_NEAR(number(found, "qxportal_location_index_last_update_timestamp_seconds{location=\"DB1\",number=\"1\"}"),
              now - 600, 5);
  EXPECT_EQ(found.count("qxportal_location_index_last_update_timestamp_seconds{location=\"DB2\",number=\"2\"}"), 0u);
  EXPECT_EQ(found["qxportal_series_index_present"], "1");
  EXPECT_EQ(found["qxportal_series_index_records"], "3");
  EXPECT_NEAR(number(found, "qxportal_series_index_last_build_timestamp_seconds"), now - 7200, 5);
  EXPECT_EQ(found["qxportal_send_queue_jobs"], "2");
  EXPECT_NEAR(number(found, "qxportal_send_queue_oldest_job_age_seconds"), 3000, 5);
  // This test creates no work/jobs directory, so no transfer family may appear.
  EXPECT_EQ(found.count("qxportal_transfer_jobs{state=\"failed\"}"), 0u) << "no work\\jobs, no transfer families";
  // The newline on each side makes the regex match a complete line and keeps it from matching a
  // prefix of a longer name.
  EXPECT_TRUE(std::regex_search(body, std::regex("\nqxportal_build_info\\{version=\"[^\"]+\"\\} 1\n"))) << body;

  // Every family is declared once, with HELP and TYPE before its samples;
  // no sample carries a time stamp; every name has the prefix.
  std::set<std::string> declared;
  std::istringstream lines(body);
  std::string line;
  // The sample regex allows one number after the labels and nothing more, so a trailing time stamp
  // fails the match.
  std::regex help("# HELP (qxportal_[a-z_]+) .+"), type("# TYPE (qxportal_[a-z_]+) (gauge|counter)");
  std::regex sample("(qxportal_[a-z_]+)(\\{[^}]*\\})? [-+0-9.e]+");
  std::string pendingHelp;
  while (std::getline(lines, line)) {
    std::smatch m;
    // A HELP line records its family, and the TYPE line that follows must name that same family.
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(declared.insert(m[1]).second) << "declared twice: " << line;
      pendingHelp = m[1];
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(m[1], pendingHelp) << line;
    } else {
      // Any other line must be a sample of a family already declared, so a sample placed before
      // its HELP fails. A blank line also fails here, because getline returns it as an empty line.
      ASSERT_TRUE(std::regex_match(line, m, sample)) << "not a plain sample: " << line;
      EXPECT_EQ(declared.count(m[1]), 1u) << line;
    }
  }
  for (const char* family : {"qxportal_build_info", "qxportal_partner_up", "qxportal_partner_echo_duration_seconds",
                             "qxportal_receiver_process_up", "qxportal_send_queue_jobs",
                             "qxportal_send_queue_oldest_job_age_seconds", "qxportal_location_up",
                             "qxportal_location_index_last_update_timestamp_seconds",
                             "qxportal_series_index_last_build_timestamp_seconds", "qxportal_series_index_records"})
    EXPECT_EQ(declared.count(family), 1u) << family;
}

// With no configuration files, the queue and index families still answer with zeros. The build
// timestamp is left out because no index exists to date.
TEST_F(MetricsEndpointTest, NothingConfiguredStillAnswers) {
  CgiResult result = scrape();
  auto found = samples(result.body());
  EXPECT_EQ(found["qxportal_send_queue_jobs"], "0");
  EXPECT_EQ(found["qxportal_send_queue_oldest_job_age_seconds"], "0");
  EXPECT_EQ(found["qxportal_series_index_present"], "0");
  EXPECT_EQ(found["qxportal_series_index_records"], "0");
  EXPECT_EQ(found.count("qxportal_series_index_last_build_timestamp_seconds"), 0u);
  EXPECT_EQ(result.body().find("qxportal_partner_up"), std::string::npos);
}

// Transfer jobs as their workers leave them: a state file whose first word
// is the state, and a lock the worker holds while it lives.
TEST_F(MetricsEndpointTest, TransferJobsByStateWithTheirWorkersLocks) {
  std::string jobs = "drives/d/HalvornRoot/work/jobs/";
  fx.dir().write(jobs + "j1/state", "running\nsend 3 series\n");
  fx.dir().write(jobs + "j1/lock", "");
  // The lock file exists but nobody holds it, so this job counts as interrupted.
  fx.dir().write(jobs + "j2/state", "running\n");  // its worker died: no lock held
  fx.dir().write(jobs + "j2/lock", "");
  // Only the first word of the state counts, so j3 and j4 give failed 2. The word "exploded"
  // counts as unknown, and stray-file is not a job directory, so the seven jobs sum to seven.
  fx.dir().write(jobs + "j3/state", "failed 2 of 8 images\n");
  fx.dir().write(jobs + "j4/state", "failed\n");
  fx.dir().write(jobs + "j5/state", "completed\n");
  fx.dir().write(jobs + "j6/state", "cancelled\n");
  fx.dir().write(jobs + "j7/state", "exploded\n");
  fx.dir().write(jobs + "stray-file", "");
  // The older of the two failed jobs, aged 2400 s, sets the oldest-failed age; j4's 60 s does not.
  setAge(fx.root() + "/work/jobs/j3/state", 2400);
  setAge(fx.root() + "/work/jobs/j4/state", 60);
  // The test takes the exclusive lock a living worker holds, so j1 reads as running. O_CLOEXEC
  // keeps the descriptor out of the CGI process the scrape starts.
  int lock = open((fx.root() + "/work/jobs/j1/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

  auto found = samples(scrape().body());
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"running\"}"], "1");
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"interrupted\"}"], "1");
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"failed\"}"], "2");
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"completed\"}"], "1");
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"cancelled\"}"], "1");
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"unknown\"}"], "1");
  EXPECT_NEAR(number(found, "qxportal_transfer_oldest_failed_job_age_seconds"), 2400, 5);
  // The worker's lock is still its own.
  EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  // Closing the descriptor releases the lock, so the second scrape sees j1's worker as gone and
  // counts both j1 and j2 as interrupted.
  close(lock);

  found = samples(scrape().body());
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"running\"}"], "0") << "the worker is gone";
  EXPECT_EQ(found["qxportal_transfer_jobs{state=\"interrupted\"}"], "2");
}

// A partner whose check never ends: the scrape ends at its deadline with the
// partner down and timed out, the check and what it started ended.
TEST_F(MetricsEndpointTest, ACheckThatNeverEndsIsEndedAtTheDeadline) {
  // STUCK's check sleeps 60 s. MAIN, listed after it, must still report up, so MAIN's result is
  // not lost behind STUCK.
  fx.writeConf("Destinations.conf", "[STUCK]\nEchoCheck=HANG 127.0.0.1 104\n[MAIN]\nEchoCheck=UP 127.0.0.1 104\n");
  auto start = std::chrono::steady_clock::now();
  // The scraper's timeout is 1 s, and the expected deadline of 0.5 is half of that budget.
  CgiResult result = scrape({{"HTTP_X_PROMETHEUS_SCRAPE_TIMEOUT_SECONDS", "1"}});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto found = samples(result.body());
  EXPECT_EQ(found["qxportal_partner_up{partner=\"STUCK\",ae_title=\"HANG\"}"], "0");
  EXPECT_EQ(found["qxportal_partner_check_timed_out{partner=\"STUCK\",ae_title=\"HANG\"}"], "1");
  EXPECT_EQ(found["qxportal_partner_up{partner=\"MAIN\",ae_title=\"UP\"}"], "1");
  EXPECT_EQ(found["qxportal_partner_check_deadline_seconds"], "0.5");
  // Until the deadline, which counts from the program's start: a little
  // less than the budget, by what the program's loading took.
  double stuck = number(found, "qxportal_partner_echo_duration_seconds{partner=\"STUCK\",ae_title=\"HANG\"}");
  // STUCK's recorded duration must fall just under the 0.5 s deadline and must not end early.
  EXPECT_LE(stuck, 0.55);
  EXPECT_GT(stuck, 0.2);
  // Bounded by the deadline, far below the 60 s the check would take.
  EXPECT_LT(seconds, 10);
  // hang.pid holds the pid of the background sleep that the fake check started.
  std::string child = readFile(fx.dir().file("bin/hang.pid"));
  ASSERT_FALSE(child.empty());
  int pid = std::stoi(child);
  // Ended: no such process, or a zombie its new parent has not reaped yet.
  auto ended = [](int id) {
    // The state field follows the last ')', because the command name inside the parentheses may
    // itself contain ')'. An empty read means the process no longer exists.
    std::string stat = readFile("/proc/" + std::to_string(id) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 2, " Z") == 0);
  };
  bool gone = false;
  // Polls for up to about one second, 50 tries of 20 ms each, for the reparented sleep to end.
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ended(pid);
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "the check's own child " << pid << " outlived it";
  // Kills the sleep if it survived, so it does not outlive the test.
  if (!gone) kill(pid, SIGKILL);
  // Each check's log directory under c:\temp must be removed, even for the check that was cut off.
  EXPECT_TRUE(listDirectory(fx.drives() + "/c/temp").empty()) << "a check's log directory was left behind";
}

TEST_F(MetricsEndpointTest, OnlyLoopbackListedScrapersAndBasicOverHttps) {
  // Loopback on IPv4 or IPv6 is admitted, and any other address gets 403. A cross-site fetch or a
  // foreign Origin is refused even from loopback. QX_METRICS_SCRAPERS admits listed addresses or
  // ranges. With a users file over HTTPS, a missing login gets 401 and a Basic user gets 200; the
  // same user without HTTPS gets 403.
  struct Case {
    std::map<std::string, std::string> env;
    std::string status;  // "" for 200
  } cases[] = {
      {{{"REMOTE_ADDR", "127.0.0.1"}}, ""},
      {{{"REMOTE_ADDR", "::1"}}, ""},
      {{{"REMOTE_ADDR", "192.0.2.7"}}, "Status: 403"},
      {{{"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_SEC_FETCH_SITE", "cross-site"}}, "Status: 403"},
      {{{"REMOTE_ADDR", "127.0.0.1"}, {"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://evil.example"}},
       "Status: 403"},
      {{{"REMOTE_ADDR", "192.0.2.7"}, {"QX_METRICS_SCRAPERS", "198.51.100.0/24,192.0.2.7"}}, ""},
      {{{"REMOTE_ADDR", "192.0.2.8"}, {"QX_METRICS_SCRAPERS", "192.0.2.7"}}, "Status: 403"},
      {{{"REMOTE_ADDR", "192.0.2.8"}, {"QX_METRICS_USERS_FILE", "/x"}, {"HTTPS", "on"}}, "Status: 401"},
      {{{"REMOTE_ADDR", "192.0.2.8"},
        {"QX_METRICS_USERS_FILE", "/x"},
        {"HTTPS", "on"},
        {"AUTH_TYPE", "Basic"},
        {"REMOTE_USER", "prometheus"}},
       ""},
      {{{"REMOTE_ADDR", "192.0.2.8"}, {"QX_METRICS_USERS_FILE", "/x"}, {"AUTH_TYPE", "Basic"},
        {"REMOTE_USER", "prometheus"}},
       "Status: 403"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = c.env;
    CgiResult result = scrape(env);
    // operator[] inserts empty entries into the copy, but only after the scrape has run, so the
    // request itself is unaffected.
    std::string where = env["REMOTE_ADDR"] + " " + env["QX_METRICS_SCRAPERS"] + " " + env["AUTH_TYPE"] + " " +
                        env["HTTP_SEC_FETCH_SITE"] + env["HTTP_ORIGIN"];
    if (c.status.empty()) {
      EXPECT_EQ(result.header().rfind("Content-Type: text/plain; version=0.0.4", 0), 0u) << where;
      EXPECT_NE(result.body().find("qxportal_build_info"), std::string::npos) << where;
    } else {
      EXPECT_EQ(result.header().rfind(c.status, 0), 0u) << where << "\n" << result.header();
      EXPECT_EQ(result.body().find("qxportal_"), std::string::npos) << where;
      // A Basic challenge must appear with a 401 and with no other refusal.
      EXPECT_EQ(result.header().find("WWW-Authenticate: Basic") != std::string::npos, c.status == "Status: 401")
          << where;
    }
  }
}

TEST_F(MetricsEndpointTest, UnreadableConfigurationIsAServerError) {
  // A configuration file that is no file cannot be read.
  ASSERT_EQ(mkdir(fx.conf("Receivers.conf").c_str(), 0755), 0);
  CgiResult result = scrape();
  EXPECT_EQ(result.header().rfind("Status: 500", 0), 0u) << result.header();
  EXPECT_NE(result.body().find("Receivers.conf cannot be read"), std::string::npos) << result.body();
  EXPECT_EQ(result.body().find("qxportal_"), std::string::npos);

  // A second fixture has its whole conf directory removed, which must give a 500 that names the
  // configuration directory.
  GatewayFixture noConfiguration;
  std::string root = noConfiguration.root();
  ASSERT_EQ(system(("rm -rf '" + root + "/conf'").c_str()), 0);
  result = noConfiguration.get("kv1=metrics", {{"REMOTE_ADDR", "127.0.0.1"}});
  EXPECT_EQ(result.header().rfind("Status: 500", 0), 0u) << result.header();
  EXPECT_NE(result.body().find("configuration directory"), std::string::npos) << result.body();
}

// Names from a configuration in another character set, and sections named
// twice, still give a scrape that Prometheus accepts (promtool says so).
TEST_F(MetricsEndpointTest, PromtoolAcceptsTheOutput) {
  if (runProgram({"promtool", "--version"}) != 0) GTEST_SKIP() << "promtool missing (Debian package prometheus)";
  // The section name holds a byte that is not valid UTF-8, a quote and a backslash, and TWICE is
  // declared twice. promtool must still accept the output.
  fx.writeConf("Destinations.conf", "[M\xDCLLER \"quoted\" \\]\nEchoCheck=UP 127.0.0.1 104\n"
                                    "[TWICE]\nEchoCheck=UP h 1\n[TWICE]\nEchoCheck=DOWN h 1\n");
  fx.writeConf("Receivers.conf", "[STORE1]\nEchoCheck=UP 127.0.0.1 11112\n");
  fx.writeConf("DatabaseLocations.conf", "[1]\nDevice=DB1\nDirectory=d:\\Archive\\DB1\n");
  fx.dir().write("drives/d/HalvornRoot/work/jobs/j1/state", "failed\n");
  std::string body = scrape().body();
  fx.dir().write("scrape.txt", body);
  std::string output;
  // The file is piped through sh so that promtool reads the scrape from standard input.
  int status = runProgram({"sh", "-c", "promtool check metrics < '" + fx.dir().file("scrape.txt") + "'"}, &output, true);
  EXPECT_EQ(status, 0) << output << "\n" << body;
  // The invalid byte must come out as U+FFFD, with the quote and backslash escaped inside the
  // label value.
  EXPECT_NE(body.find("partner=\"M\xEF\xBF\xBDLLER \\\"quoted\\\" \\\\\""), std::string::npos) << body;
}

}  // namespace
