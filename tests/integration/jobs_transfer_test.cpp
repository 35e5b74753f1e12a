// jobs_transfer_test.cpp: Send as a transfer job against a storescp started
// by the test: the job outlives a client that goes away, a killed worker
// leaves its job interrupted and Retry sends the rest once, a silent
// receiver is not waited for again per series, and a receiver's refusal is
// named on every image it failed.
#include <poll.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>

#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

// A partner on 127.0.0.1 that answers every association request with
// A-ASSOCIATE-RJ: permanent, from the service user, reason 7 (called AE
// title not recognized). Runs until destruction.
class RejectingPartner {
 public:
  RejectingPartner() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, 100) <= 0) continue;
        int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        char request[65536];
        pollfd in{client, POLLIN, 0};
        if (poll(&in, 1, 5000) == 1 && read(client, request, sizeof request) > 0) {
          const unsigned char reject[] = {0x03, 0, 0, 0, 0, 4, 0, 1, 1, 7};
          if (write(client, reject, sizeof reject) < 0) {
          }
          // Until the client closes: it reads the answer before the end.
          while (poll(&in, 1, 2000) == 1 && read(client, request, sizeof request) > 0) {
          }
        }
        close(client);
      }
    });
  }
  ~RejectingPartner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class JobsTransfer : public ActionsArchive {
 protected:
  TempDir received, bin;

  std::string jobsHost() const { return fx.root() + "/work/jobs"; }
  std::vector<std::string> jobIds() const { return listDirectory(jobsHost()); }

  std::multiset<std::string> receivedUids() const {
    std::multiset<std::string> uids;
    for (const auto& name : listDirectory(received.path()))
      uids.insert(attributeOf(received.file(name), 0x0008, 0x0018));
    return uids;
  }

  std::multiset<std::string> archiveUids(const std::string& hostDir) const {
    std::multiset<std::string> uids;
    for (const auto& [series, files] : filesBySeries(hostDir))
      for (const auto& f : files) uids.insert(f.sopUid);
    return uids;
  }

  // A send command that counts its calls in bin/calls, sleeps on the call
  // numbered by bin/block while bin/block exists, then runs storescu.
  std::string countingSender(const std::string& storescuArgs) {
    bin.write("qx-job-send", "#!/bin/sh\necho x >> \"" + bin.file("calls") + "\"\nn=$(wc -l < \"" +
                                 bin.file("calls") + "\")\nwhile [ -e \"" + bin.file("block") + "\" ] && [ \"$n\" = \"$(cat \"" +
                                 bin.file("block") + "\")\" ]; do sleep 0.1; done\nexec storescu " + storescuArgs +
                                 " \"$@\"\n");
    chmod(bin.file("qx-job-send").c_str(), 0755);
    return bin.file("qx-job-send");
  }
  size_t calls() const { return readFile(bin.file("calls")).size() / 2; }

  std::string state(const std::string& id) const { return readFile(jobsHost() + "/" + id + "/state"); }
  size_t logLines(const std::string& id) const { return countOf(readFile(jobsHost() + "/" + id + "/log"), "\n"); }

  // The CGI started as a web server would, its page read through a pipe
  // for the given time, then the client gone: the pipe closed and the
  // program ended the way a web server ends it.
  std::string runAndDrop(const std::string& query, int readMilliseconds) {
    auto env = fx.env({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", query}});
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(QX_BINARY), nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, QX_BINARY, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string page;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(readMilliseconds);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd entry{out[0], POLLIN, 0};
      if (poll(&entry, 1, 50) == 1) {
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        page.append(buffer, static_cast<size_t>(n));
      }
    }
    close(out[0]);
    if (pid > 0) {
      kill(pid, SIGTERM);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    return page;
  }

  // The audit log of the runs that pass auditEnv(): one line per record,
  // shortened to "<event> <outcome> <user>: <description>".
  std::map<std::string, std::string> auditEnv(const std::string& user) const {
    return {{"QX_AUDIT_LOG", "d:\\HalvornRoot\\log\\audit.log"}, {"REMOTE_USER", user}, {"REMOTE_ADDR", "10.1.2.3"}};
  }
  std::vector<std::string> auditRecords() const {
    std::vector<std::string> records;
    std::istringstream lines(readFile(fx.root() + "/log/audit.log"));
    std::string line;
    std::regex fields("EventOutcomeIndicator=\"(\\d+)\"><EventID csd-code=\"(\\d+)\".*?(?:<EventOutcomeDescription>(.*?)"
                      "</EventOutcomeDescription>)?</EventIdentification><ActiveParticipant UserID=\"([^\"]*)\"");
    std::smatch m;
    while (std::getline(lines, line))
      records.push_back(std::regex_search(line, m, fields) ? m[2].str() + " " + m[1].str() + " " + m[4].str() + ": " + m[3].str()
                                                          : "unreadable: " + line);
    return records;
  }

  // Waits (at most limitSeconds) until the job's state leaves "running".
  std::string waitForEnd(const std::string& id, int limitSeconds = 120) const {
    for (int i = 0; i < limitSeconds * 20; ++i) {
      std::string text = state(id);
      if (!text.empty() && text.rfind("running\n", 0) != 0) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return state(id);
  }
};

// 290 images in 29 series on a medium; the client reads the page for one
// second and goes. The job goes on: every image arrives once, and the
// Transfers page lists the job completed with 290 sent.
TEST_F(JobsTransfer, ASendOutlivesAClientThatGoesAway) {
  const std::string big = fx.drives() + "/d/qx big";
  ASSERT_EQ(runProgram({qxgen(), "--out", big, "--patients", "1", "--studies", "1", "--series", "29", "--images",
                        "10", "--seed", "31", "--dicomdir"}),
            0);
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  // One call per series keeps the test short; the job is the same.
  fx.writeConf("receivers.conf", "[QXSTORE]\nSendCommand=storescu -v -aec QXSTORE 127.0.0.1 " +
                                     std::to_string(scp.port()) + "\nSendCommandTakesFiles=yes\n");
  std::string query = "qrycddata=Send&fs=" + urlEncode("d:\\qx big") + "&AET_selection=0";
  for (const auto& [key, files] : filesBySeries(big)) query += "&cb_" + key + "=on";
  runAndDrop(query, 1000);
  // The request is gone; its job is not.
  std::vector<std::string> ids = jobIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(state(ids[0]).rfind("running\n", 0), 0u) << state(ids[0]);
  std::string final = waitForEnd(ids[0]);
  EXPECT_EQ(final.substr(0, final.find('\n')), "completed") << final;
  EXPECT_NE(final.find("\nsent=290\n"), std::string::npos) << final;
  EXPECT_EQ(receivedUids(), archiveUids(big));

  std::string list = fx.get("kv1=transfers").body();
  std::regex row("<td class=\"state completed\">completed</td><td>290</td><td>0</td><td>0</td>");
  EXPECT_TRUE(std::regex_search(list, row)) << list;
}

// The worker killed half-way (while it waits on the sixth image): the job
// shows interrupted with the five sent; Retry failed sends the other seven,
// and no image arrives twice.
TEST_F(JobsTransfer, AKilledWorkerLeavesTheJobInterruptedAndRetrySendsTheRest) {
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  bin.write("block", "6\n");
  fx.writeConf("receivers.conf", "[QXSTORE]\nSendCommand=" +
                                     countingSender("-aec QXSTORE 127.0.0.1 " + std::to_string(scp.port())) + "\n");
  std::thread request([&] { run("qryexdata=Send&cb0=on&cb1=on&cb2=on&cb3=on&AET_selection=0", "0", auditEnv("alice")); });
  std::string id;
  for (int i = 0; i < 600 && (id.empty() || calls() < 6 || logLines(id) < 5); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (id.empty() && !jobIds().empty()) id = jobIds()[0];
  }
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(logLines(id), 5u);
  std::smatch pid;
  std::string running = state(id);
  ASSERT_TRUE(std::regex_search(running, pid, std::regex("\npid=(\\d+)\n"))) << running;
  ASSERT_EQ(kill(std::stoi(pid[1]), SIGKILL), 0);
  request.join();  // the page ends with the job

  std::string jobPage = fx.get("kv1=transfers&kv2=" + id).body();
  EXPECT_NE(jobPage.find("Send interrupted: 5 of 12 images sent to QXSTORE, 0 failed, 7 remaining."),
            std::string::npos)
      << jobPage;
  EXPECT_NE(fx.get("kv1=transfers").body().find("<td class=\"state interrupted\">interrupted</td><td>5</td><td>0</td>"
                                                "<td>7</td>"),
            std::string::npos);
  EXPECT_EQ(receivedUids().size(), 5u);
  // The worker began its record; the request, left without an outcome, wrote none.
  EXPECT_EQ(auditRecords(), std::vector<std::string>{"110102 0 alice: "});

  unlink(bin.file("block").c_str());
  std::string retry = withoutProgressMarkers(
      fx.post("kv1=jobretry&kv2=" + id, "application/x-www-form-urlencoded", auditEnv("bob")).body());
  EXPECT_NE(retry.find("Retry of job " + id + ": 7 images not confirmed before."), std::string::npos) << retry;
  EXPECT_NE(retry.find("<p class=\"summary ok\">Send completed: 7 images of 3 series sent.</p>"), std::string::npos)
      << retry;
  EXPECT_EQ(receivedUids(), archiveUids(archiveHost()));  // each once
  // A second retry of the same job starts nothing.
  std::string again = fx.post("kv1=jobretry&kv2=" + id).body();
  EXPECT_NE(again.find("was retried already as job"), std::string::npos) << again;
  EXPECT_EQ(receivedUids(), archiveUids(archiveHost()));
  // The retry's own records, then the killed job's outcome, written by the
  // retry's worker once it found the job ended without one.
  std::vector<std::string> records = auditRecords();
  ASSERT_EQ(records.size(), 4u) << testing::PrintToString(records);
  EXPECT_EQ(records[1], "110102 0 bob: ");
  EXPECT_EQ(records[2], "110104 0 bob: ");
  EXPECT_EQ(records[3].rfind("110104 4 alice: ", 0), 0u) << records[3];
  EXPECT_NE(records[3].find(": 1 of 3 images failed; "), std::string::npos) << records[3];
  EXPECT_EQ(countOf(records[3], ": 3 of 3 images failed"), 2u) << records[3];
  EXPECT_NE(records[3].find("; interrupted: the worker ended before the job did"), std::string::npos) << records[3];
  std::string out;
  EXPECT_EQ(runProgram({std::string(QX_BUILD_DIR) + "/qxaudit", "verify", fx.root() + "/log/audit.log"}, &out, true), 0)
      << out;
}

// A receiver that never answers: the first image waits one timeout, every
// other image of every series is marked not sent with the same reason at
// once, without another call.
TEST_F(JobsTransfer, ASilentReceiverIsWaitedForOnce) {
  HungListener hung;
  ASSERT_NE(hung.port(), 0);
  fx.writeConf("receivers.conf", "[HUNG]\nSendCommand=" + countingSender("-aec HUNG 127.0.0.1 " +
                                                                          std::to_string(hung.port())) + "\n");
  std::string page = run("qryexdata=Send&cb0=on&cb1=on&cb2=on&cb3=on&AET_selection=0", "0",
                         {{"QX_SEND_TIMEOUT", "2"}});
  EXPECT_EQ(calls(), 1u) << page;
  EXPECT_EQ(countOf(page, "no answer within 2 s</span><br>"), 12u) << page;
  EXPECT_EQ(countOf(page, "<p class=\"failed\">Series send failed: 3 of 3 images not sent</p>"), 4u);
  std::vector<std::string> ids = jobIds();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(state(ids[0]).rfind("failed\n", 0), 0u);
  EXPECT_EQ(countOf(readFile(jobsHost() + "/" + ids[0] + "/log"), "\tno answer within 2 s\n"), 12u);
}

// A receiver that rejects the called AE title: its reason stands on every
// image it failed, one call per image and one call for many alike.
TEST_F(JobsTransfer, TheReceiversReasonStandsOnEveryFailedImage) {
  RejectingPartner partner;
  ASSERT_NE(partner.port(), 0);
  for (const char* mode : {"", "SendCommandTakesFiles=yes\n"}) {
    SCOPED_TRACE(*mode ? "one call" : "per image");
    fx.writeConf("receivers.conf", "[PICKY]\nSendCommand=storescu -v -aec PICKY 127.0.0.1 " +
                                       std::to_string(partner.port()) + "\n" + mode);
    std::string page = run("qryexdata=Send&cb0=on&cb2=on&AET_selection=0");
    EXPECT_EQ(countOf(page, "Called AE Title Not Recognized</span><br>"), 6u) << page;
    EXPECT_NE(page.find("<li>Series "), std::string::npos);
  }
  for (const std::string& id : jobIds())
    EXPECT_EQ(countOf(readFile(jobsHost() + "/" + id + "/log"), "\tCalled AE Title Not Recognized\n"), 6u);
}

// An image whose transfer syntax the receiver does not accept (RLE here,
// the receiver takes implicit VR only) is named as such; the others arrive.
TEST_F(JobsTransfer, AnImageInATransferSyntaxTheReceiverRefusesIsNamedSo) {
  auto bySeries = filesBySeries(archiveHost());
  const std::string& file = bySeries[records()[0].series_key][1].path;
  ASSERT_EQ(runProgram({"dcmcrle", file, file + ".rle"}), 0);
  ASSERT_EQ(rename((file + ".rle").c_str(), file.c_str()), 0);
  StoreScp scp("QXSTORE", received.path(), 0, {"+xi"});
  ASSERT_TRUE(scp.running());
  fx.writeConf("receivers.conf", "[QXSTORE]\nSendCommand=storescu -aec QXSTORE 127.0.0.1 " +
                                     std::to_string(scp.port()) + "\n");
  std::string page = run("qryexdata=Send&cb0=on&AET_selection=0");
  EXPECT_EQ(countOf(page, "transfer syntax RLE Lossless not accepted by the receiver</span><br>"), 1u)
      << page;
  EXPECT_EQ(receivedUids().size(), 2u);
}

// Cancel stops a running job after its current image; the rest stays for
// a retry.
TEST_F(JobsTransfer, CancelStopsAfterTheCurrentImage) {
  StoreScp scp("QXSTORE", received.path(), 0, {"+B"});
  ASSERT_TRUE(scp.running());
  bin.write("block", "2\n");
  fx.writeConf("receivers.conf", "[QXSTORE]\nSendCommand=" +
                                     countingSender("-aec QXSTORE 127.0.0.1 " + std::to_string(scp.port())) + "\n");
  std::string page;
  std::thread request([&] { page = run("qryexdata=Send&cb0=on&cb1=on&AET_selection=0", "0", auditEnv("carol")); });
  std::string id;
  for (int i = 0; i < 600 && (id.empty() || calls() < 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (id.empty() && !jobIds().empty()) id = jobIds()[0];
  }
  ASSERT_FALSE(id.empty());
  std::string cancel = fx.post("kv1=jobcancel&kv2=" + id, "application/x-www-form-urlencoded", auditEnv("dave")).body();
  EXPECT_NE(cancel.find("stops after its current image"), std::string::npos) << cancel;
  unlink(bin.file("block").c_str());  // the current image ends (after its sleep)
  request.join();
  EXPECT_EQ(state(id).rfind("cancelled\n", 0), 0u) << state(id);
  EXPECT_NE(page.find("Cancelled: the job stopped after its current image; 4 images were not sent."),
            std::string::npos)
      << page;
  EXPECT_EQ(receivedUids().size(), 2u);
  // The worker's record says what was done: no series went whole.
  std::vector<std::string> records = auditRecords();
  ASSERT_EQ(records.size(), 3u) << testing::PrintToString(records);
  EXPECT_EQ(records[0], "110102 0 carol: ");
  EXPECT_EQ(records[1], "110100 0 dave: ");  // who cancelled
  EXPECT_EQ(records[2].rfind("110104 8 carol: Series ", 0), 0u) << records[2];
  EXPECT_NE(records[2].find(": 1 of 3 images failed; "), std::string::npos) << records[2];
  EXPECT_NE(records[2].find(": 3 of 3 images failed; cancelled: 4 images not done"), std::string::npos) << records[2];

  // A retry whose worker cannot write its begin record sends nothing.
  auto unwritable = auditEnv("carol");
  unwritable["QX_AUDIT_LOG"] = "d:\\no such folder\\audit.log";
  std::string retry = fx.post("kv1=jobretry&kv2=" + id, "application/x-www-form-urlencoded", unwritable).body();
  EXPECT_NE(retry.find("Nothing sent: the audit log d:\\no such folder\\audit.log cannot be opened for writing"),
            std::string::npos)
      << retry;
  EXPECT_EQ(receivedUids().size(), 2u);
  EXPECT_EQ(auditRecords().size(), 3u);
}

}  // namespace
}  // namespace actions_test
