// audit_actions_test.cpp: the audit message of every recorded action, read
// back as an audit repository would (RFC 5424 frame, XML parsed, required
// elements present); a Send that fails half-way; a log that cannot be
// written; 40 acting requests at once; a changed byte found by qxaudit.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

// One record of the log as audit_check.py prints it.
struct Record {
  // Each non-object line of a record, keyed by the text before its first '='; a repeated key keeps
  // the last value read.
  std::map<std::string, std::string> fields;
  // Every "object=" line of the record in the order printed, since a message may carry several
  // objects.
  std::vector<std::string> objects;  // "<ID type>|<ID>|<details>|<query>"
  // A missing key yields a static empty string rather than inserting into the map, so the const
  // records can be compared directly and an absent field simply fails the equality check.
  const std::string& operator[](const std::string& key) const {
    static const std::string none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
  // True when any object line contains the given text anywhere. This lets a case check
  // "SeriesInstanceUID:<uid>" without knowing the rest of the details column.
  bool hasObject(const std::string& part) const {
    for (const std::string& o : objects)
      if (o.find(part) != std::string::npos) return true;
    return false;
  }
  // Key=value lines in map order, then the objects, for the failure messages of the checks.
  std::string dump() const {
    std::string text;
    for (const auto& [k, v] : fields) text += k + "=" + v + "\n";
    for (const std::string& o : objects) text += "object=" + o + "\n";
    return text;
  }
};

// Every record of the log; fails the test when a line is no valid message.
std::vector<Record> readRecords(const std::string& logHost) {
  // audit_check.py prints each message as key=value lines and ends it with a blank line; its exit
  // status must be 0, otherwise some line of the log was not a valid message.
  std::string out;
  int status = runProgram({"python3", std::string(QX_SOURCE_DIR) + "/tests/integration/audit_check.py", logHost},
                          &out, true);
  EXPECT_EQ(status, 0) << out;
  std::vector<Record> records;
  std::istringstream lines(out);
  std::string line;
  Record current;
  while (std::getline(lines, line)) {
    // A blank line closes the record being built; a record is pushed only when its blank line is
    // read.
    if (line.empty()) {
      records.push_back(std::move(current));
      current = Record{};
      continue;
    }
    // A line without '=' gives npos: substr(0, npos) keeps the whole line as the key, and npos + 1
    // wraps to 0, so the value is the whole line too.
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "object") current.objects.push_back(value);
    else current.fields[key] = value;
  }
  return records;
}

// Returns qxaudit's exit status; the tests expect 0 for an intact chain and 1 for a changed or
// missing part, with its report in out.
int qxauditVerify(const std::string& logHost, std::string* out) {
  return runProgram({std::string(QX_BUILD_DIR) + "/qxaudit", "verify", logHost}, out, true);
}

// Adds the audit log, a store destination and request environments to the archive fixture; each
// test reads back the records its requests wrote.
class AuditActions : public ActionsArchive {
 public:
  using ActionsArchive::fx;
  // The directory StoreScp writes received images into, so a test can count what a send delivered.
  TempDir received;
  // The host file the tests read back after sending the gateway path d:\HalvornRoot\log\audit.log
  // in auditEnv.
  std::string logHost() const { return fx.root() + "/log/audit.log"; }
  // emplace leaves keys the caller already set, so extra values win. For example,
  // {{"REMOTE_USER","user7"}} keeps user7 and only the log path and address are added.
  std::map<std::string, std::string> auditEnv(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("QX_AUDIT_LOG", "d:\\HalvornRoot\\log\\audit.log");
    extra.emplace("REMOTE_USER", "alice");
    extra.emplace("REMOTE_ADDR", "10.1.2.3");
    return extra;
  }
  void writeReceivers(int port, const std::string& command = "storescu") const {
    fx.writeConf("receivers.conf", "[OTHER]\nSendCommand=false\n[QXSTORE]\nEchoCheck=QXSTORE 127.0.0.1 " +
                                       std::to_string(port) + "\nSendCommand=" + command + " -aec QXSTORE 127.0.0.1 " +
                                       std::to_string(port) + "\n");
  }
  // With no records this returns an empty Record, whose fields all read as "", so the checks fail
  // instead of reading past the end.
  Record lastRecord() const {
    std::vector<Record> all = readRecords(logHost());
    return all.empty() ? Record{} : all.back();
  }
};

struct ActionCase {
  const char* name;
  // May change configuration before returning the query string. Cases run in list order on one
  // fixture, so a file written by one case stays for the cases after it.
  std::function<std::string(AuditActions&)> query;  // after any set-up of its own
  const char* event;
  // One entry, or a comma-joined run of entries, that must appear in the message's type list;
  // empty accepts any list.
  const char* types;
  const char* outcome;
  // Substrings, each of which must appear in some object of the message.
  std::vector<std::string> objects;  // parts the objects must show
};

TEST_F(AuditActions, EveryActionWritesItsMessage) {
  // The +B option is passed through to the store SCP; the fixture starts it on a free port, read
  // later with scp.port().
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  auto recs = records();
  auto bySeries = filesBySeries(archiveHost());
  const std::string patient0 = recs[0].patient_extra1, study0 = recs[0].study_key, series0 = recs[0].series_key;
  const std::string series1 = recs[1].series_key, series2 = recs[2].series_key;
  // The first image of series0, relative to the archive with backslashes, so the header view can
  // name it under d:\qx archive.
  std::string headerFile = bySeries[series0].front().path.substr(archiveHost().size() + 1);
  std::replace(headerFile.begin(), headerFile.end(), '/', '\\');
  // The pid makes this process name unlikely to match any running process when the stop case
  // writes it into receivers.conf.
  const std::string unusedName = "qxnone" + std::to_string(getpid());

  const std::vector<ActionCase> cases = {
      {"View", [](AuditActions&) { return std::string("qryexdata=View&cb0=on"); }, "110103", "", "0",
       {"Patient Number|" + patient0, "Study Instance UID|" + study0 + "|SeriesInstanceUID:" + series0}},
      {"Export", [](AuditActions&) { return "qryexdata=Export&cb1=on&export_path=" + urlEncode("d:\\Export\\a"); },
       "110106", "", "0", {"URI|d:\\Export\\a", "SeriesInstanceUID:" + series1}},
      {"Send", [&](AuditActions& t) {
         // The port is known only once the SCP is running, so receivers.conf is written just
         // before the Send request.
         t.writeReceivers(scp.port());
         return std::string("qryexdata=Send&cb2=on&AET_selection=1");
       }, "110104", "", "0", {"Node ID|QXSTORE", "SeriesInstanceUID:" + series2}},
      {"header view", [&](AuditActions&) { return "kv1=dcmhdr&kv2=" + urlEncode("d:\\qx archive\\" + headerFile); },
       "110103", "", "0", {"Patient Number|" + patient0, "SeriesInstanceUID:" + series0}},
      {"image view", [&](AuditActions&) { return "kv1=dbim&kv2=" + series0 + "&kv3=db_1"; }, "110103", "", "0",
       {"Patient Number|" + patient0, "SeriesInstanceUID:" + series0}},
      {"index query", [](AuditActions&) { return std::string("qryex=Search&patient_name=DOE"); }, "110112", "", "0",
       {"qryex=Search&patient_name=DOE"}},
      {"database tree", [](AuditActions&) { return std::string("dbex=Browse&db_1=on"); }, "110112", "", "0", {}},
      {"stop", [&](AuditActions& t) {
         // Replaces the QXSTORE configuration; the restart case that follows runs with this file
         // too.
         t.fx.writeConf("receivers.conf", "[S]\nProcessName=" + unusedName + "\nCommand=true\n");
         return std::string("kv1=stop");
       }, "110100", "110121", "0", {}},
      {"restart", [&](AuditActions&) { return std::string("kv1=restart"); }, "110100", "110121,110120", "0", {}},
      {"series index", [](AuditActions&) { return std::string("kv1=idxgen"); }, "110100", "idxgen", "0", {}},
      {"queue delete of a missing job", [](AuditActions&) { return std::string("kv1=queuedelete&kv2=02_CJ_1"); },
       "110100", "queuedelete", "8", {"Queue job|02_CJ_1"}},
      {"queue retry of a missing job", [](AuditActions&) { return std::string("kv1=queueretry&kv2=02_CJ_1"); },
       "110104", "queueretry", "8", {"Queue job|02_CJ_1"}},
      {"audit page", [](AuditActions&) { return std::string("kv1=audit"); }, "110101", "", "0", {}},
  };
  // The log keeps growing across cases, so the expected count is a running total. View gives 1,
  // Export 3, Send 5, then one more for each later case.
  size_t expectedRecords = 0;
  for (const ActionCase& c : cases) {
    std::string query = c.query(*this);
    CgiResult r = fx.get(query, auditEnv());
    EXPECT_EQ(r.exitStatus, 1) << c.name;
    std::vector<Record> all = readRecords(logHost());
    // A transfer job writes its begin before its first image, then its outcome.
    const bool job = std::string(c.name) == "Send" || std::string(c.name) == "Export";
    expectedRecords += job ? 2 : 1;
    ASSERT_EQ(all.size(), expectedRecords) << c.name << "\n" << r.body();
    const Record& m = all.back();
    if (job) {
      const Record& begin = all[all.size() - 2];
      EXPECT_EQ(begin["event"], "110102") << c.name << "\n" << begin.dump();
      EXPECT_EQ(begin["user"], "alice") << c.name;
      EXPECT_EQ(begin["address"], "10.1.2.3") << c.name;
      for (const std::string& part : c.objects)
        EXPECT_TRUE(begin.hasObject(part)) << c.name << ": " << part << "\n" << begin.dump();
    }
    EXPECT_EQ(m["event"], c.event) << c.name << "\n" << m.dump();
    // Both sides are wrapped in commas so that whole entries match. For a types value of
    // "110121,110120", the stop case searches ",110121," inside ",110121,110120," and finds it. An
    // empty c.types searches only "," and always matches.
    EXPECT_NE(("," + m["types"] + ",").find("," + std::string(c.types) + (c.types[0] ? "," : "")), std::string::npos)
        << c.name << "\n" << m.dump();
    EXPECT_EQ(m["outcome"], c.outcome) << c.name << "\n" << m.dump() << r.body();
    EXPECT_EQ(m["user"], "alice") << c.name;
    EXPECT_EQ(m["address"], "10.1.2.3") << c.name;
    for (const std::string& part : c.objects) EXPECT_TRUE(m.hasObject(part)) << c.name << ": " << part << "\n" << m.dump();
  }
  std::string out;
  // After every case has appended its messages, the whole log must still verify as one chain.
  EXPECT_EQ(qxauditVerify(logHost(), &out), 0) << out;
}

TEST_F(AuditActions, RefusedRequestsWriteASecurityAlert) {
  TempDir roles;
  roles.write("roles", "alice viewer\n");
  // The roles file gives alice only viewer, while idxgen needs admin, so the request is refused
  // before anything runs.
  CgiResult r = fx.get("kv1=idxgen", auditEnv({{"QX_ROLES_FILE", roles.file("roles")}}));
  EXPECT_EQ(r.header().rfind("Status: 403 Forbidden\r\n", 0), 0u) << r.output;
  EXPECT_NE(r.body().find("Refused: user alice has the role viewer; the action &quot;idxgen&quot; needs the role admin."),
            std::string::npos)
      << r.body();
  // Another site's page changes nothing either, and is recorded.
  CgiResult foreign = fx.get("kv1=stop", auditEnv({{"HTTP_ORIGIN", "https://evil.example"}, {"HTTP_HOST", "127.0.0.1"}}));
  EXPECT_NE(foreign.body().find("Request refused"), std::string::npos) << foreign.body();
  // Exactly the two refusals are recorded: the role refusal and the cross-origin stop.
  std::vector<Record> all = readRecords(logHost());
  ASSERT_EQ(all.size(), 2u);
  for (const Record& m : all) {
    EXPECT_EQ(m["event"], "110113") << m.dump();
    EXPECT_EQ(m["types"], "110132") << m.dump();
    EXPECT_EQ(m["outcome"], "4");
    EXPECT_EQ(m["user"], "alice");
  }
  EXPECT_TRUE(all[0].hasObject("Console action|idxgen|"));
  EXPECT_NE(all[0]["description"].find("needs the role admin"), std::string::npos);
  EXPECT_TRUE(all[1].hasObject("Console action|stop|"));
}

// A send command that hands over the first four images it is given and then
// fails: the first series arrives whole, the second breaks off.
TEST_F(AuditActions, SendThatFailsHalfWayHasOutcome4AndNamesBoth) {
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  TempDir bin;
  const std::string counter = bin.file("count");
  // The counter file persists between calls, so each call of the script increments it. Calls 1 to
  // 4 exec storescu and every later call exits 1. A missing file reads as 0, so the first call
  // counts 1.
  bin.write("halfway-send",
            "#!/bin/sh\nn=$(cat '" + counter + "' 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > '" + counter +
                "'\n[ $n -le 4 ] || exit 1\nexec storescu \"$@\"\n");
  chmod(bin.file("halfway-send").c_str(), 0755);
  writeReceivers(scp.port(), bin.file("halfway-send"));
  auto recs = records();
  CgiResult r = fx.get("qryexdata=Send&cb0=on&cb1=on&AET_selection=1", auditEnv());
  EXPECT_NE(r.body().find("Send finished with failures"), std::string::npos) << r.body();
  // Three images of cb0 and three of cb1 make six calls. Calls 1 to 3 deliver the first series and
  // call 4 delivers one image of the second, so 4 files arrive, and calls 5 and 6 fail 2 of the
  // second series' 3 images.
  EXPECT_EQ(listDirectory(received.path()).size(), 4u);
  Record m = lastRecord();
  EXPECT_EQ(m["event"], "110104") << m.dump();
  EXPECT_EQ(m["outcome"], "4") << m.dump();
  EXPECT_TRUE(m.hasObject("SeriesInstanceUID:" + std::string(recs[0].series_key))) << m.dump();
  EXPECT_TRUE(m.hasObject("FailedSeriesInstanceUID:" + std::string(recs[1].series_key))) << m.dump();
  EXPECT_TRUE(m.hasObject("Node ID|QXSTORE")) << m.dump();
  EXPECT_NE(m["description"].find("2 of 3 images failed"), std::string::npos) << m.dump();
}

TEST_F(AuditActions, UnwritableLogRefusesTheSendAndNothingIsSent) {
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  writeReceivers(scp.port());
  // The missing folder makes the log unopenable; auditEnv keeps this value over its default.
  auto env = auditEnv({{"QX_AUDIT_LOG", "d:\\no such folder\\audit.log"}});
  CgiResult r = fx.get("qryexdata=Send&cb0=on&AET_selection=1", env);
  EXPECT_EQ(r.header().rfind("Status: 503 Service Unavailable\r\n", 0), 0u) << r.output;
  EXPECT_NE(r.body().find("Not done: the audit log d:\\no such folder\\audit.log cannot be opened for writing: "),
            std::string::npos)
      << r.body();
  // The page never reaches the send step, so nothing is handed to storescu.
  EXPECT_EQ(r.body().find("Send command"), std::string::npos);
  EXPECT_TRUE(listDirectory(received.path()).empty());
  // A log that is a directory cannot be written either.
  std::filesystem::create_directories(fx.root() + "/log/dir.log");
  r = fx.get("qryexdata=Send&cb0=on&AET_selection=1", auditEnv({{"QX_AUDIT_LOG", "d:\\HalvornRoot\\log\\dir.log"}}));
  EXPECT_NE(r.body().find("Not done: the audit log"), std::string::npos) << r.body();
  EXPECT_TRUE(listDirectory(received.path()).empty());
  // Pages that change nothing and disclose nothing are not held up.
  EXPECT_EQ(fx.get("kv1=main", env).header().find("Status:"), std::string::npos);
}

TEST_F(AuditActions, FortyParallelRequestsGiveFortyWholeMessagesAndAnIntactChain) {
  std::vector<std::thread> threads;
  // Filled with -1 first, so a request that never reported keeps a value the check rejects. Each
  // thread writes only its own slot.
  std::vector<int> statuses(40, -1);
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([&, i] {
      auto env = auditEnv({{"REMOTE_USER", "user" + std::to_string(i)}});
      statuses[i] = fx.get("qryex=Search&patient_name=P" + std::to_string(i), env).exitStatus;
    });
  for (std::thread& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 1);
  std::vector<Record> all = readRecords(logHost());
  ASSERT_EQ(all.size(), 40u);
  std::set<std::string> users;
  for (const Record& m : all) {
    EXPECT_EQ(m["event"], "110112");
    users.insert(m["user"]);
  }
  // Forty distinct users means no message was lost, merged or written twice among the concurrent
  // writers.
  EXPECT_EQ(users.size(), 40u);
  std::string out;
  EXPECT_EQ(qxauditVerify(logHost(), &out), 0) << out;
  EXPECT_NE(out.find("40 lines, chain intact"), std::string::npos) << out;

  // One byte changed in the middle: qxaudit names that line.
  std::string text = readFile(logHost());
  size_t at = 0;
  for (int line = 1; line < 20; ++line) at = text.find('\n', at) + 1;
  size_t user = text.find("UserID=\"user", at);
  ASSERT_LT(user, text.find('\n', at));
  // "UserID=\"user" is 12 characters long, so user + 12 is the first character of the user's
  // number. It is set to X, or to Y if it already is X, so the byte always changes.
  text[user + 12] = text[user + 12] == 'X' ? 'Y' : 'X';
  std::ofstream(logHost(), std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(qxauditVerify(logHost(), &out), 1) << out;
  EXPECT_NE(out.find(": line 20: changed"), std::string::npos) << out;
}

// Rotation under 40 writers at once: every record in one chain across the
// files, which qxaudit verifies oldest first.
TEST_F(AuditActions, FortyParallelRequestsAcrossRotatedFilesKeepOneChain) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i)
    threads.emplace_back([&, i] {
      // Rotating at 8000 bytes makes the forty messages spread over several files while requests
      // run at once.
      fx.get("qryex=Search&patient_name=P" + std::to_string(i),
             auditEnv({{"REMOTE_USER", "user" + std::to_string(i)}, {"QX_AUDIT_ROTATE_BYTES", "8000"}}));
    });
  for (std::thread& t : threads) t.join();
  std::vector<std::string> files;
  for (const std::string& name : listDirectory(fx.root() + "/log"))
    if (name.rfind("audit.log.", 0) == 0) files.push_back(fx.root() + "/log/" + name);
  // Rotated files sorted by name, then the live log appended last; this order is passed to
  // qxaudit.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 2u);
  files.push_back(logHost());
  std::vector<std::string> command{std::string(QX_BUILD_DIR) + "/qxaudit", "verify"};
  command.insert(command.end(), files.begin(), files.end());
  std::string out;
  EXPECT_EQ(runProgram(command, &out, true), 0) << out;
  EXPECT_NE(out.find(std::to_string(files.size()) + " files: 40 lines, chain intact"), std::string::npos) << out;
  // One file left out: qxaudit names the gap.
  command.erase(command.begin() + 3);
  EXPECT_EQ(runProgram(command, &out, true), 1) << out;
  EXPECT_NE(out.find("is missing"), std::string::npos) << out;
}

}  // namespace
}  // namespace actions_test
