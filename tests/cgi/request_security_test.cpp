// request_security_test.cpp: requests from another site's page change
// nothing; bodies over the limit are refused unread; uploads are deleted
// also when a signal ends the request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cgi/request.h"
#include "harness.h"

extern char** environ;

namespace {

const std::string kRefused = "<p>Request refused: ";

// A process with a name made for this test (a copy of sleep), started and
// ended by this test only.
class UniqueProcess {
 public:
  explicit UniqueProcess(const TempDir& dir) : name_("qxsec" + std::to_string(getpid())) {
    std::string program = dir.file(name_);
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    char* argv[] = {program.data(), const_cast<char*>("600"), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~UniqueProcess() {
    if (running()) kill(pid_, SIGKILL);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  const std::string& name() const { return name_; }
  // Not ended (nor ended and waiting to be reaped).
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  // Waits for its end (after a stop ended it); false when it goes on.
  bool ends() {
    for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !running();
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class RequestSecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { gw.writeMarkerTemplate(); }
  GatewayFixture gw;
};

TEST_F(RequestSecurityTest, StopFromAnotherSiteStopsNothing) {
  UniqueProcess receiver(gw.dir());
  ASSERT_TRUE(receiver.running());
  gw.writeConf("Receivers.conf", "[R]\nCommand=true\nProcessName=" + receiver.name() + "\n");
  using Headers = std::map<std::string, std::string>;
  const std::string own = "http://127.0.0.1:8080";
  const Headers host = {{"HTTP_HOST", "127.0.0.1:8080"}};
  struct Case {
    const char* what;
    Headers headers;
  } foreign[] = {
      {"Origin of another port", {{"HTTP_ORIGIN", "http://127.0.0.1:8081"}}},
      {"Origin null", {{"HTTP_ORIGIN", "null"}}},
      {"Referer of another host", {{"HTTP_REFERER", "http://evil.example/page.html"}}},
      {"Sec-Fetch-Site cross-site", {{"HTTP_SEC_FETCH_SITE", "cross-site"}}},
      {"Sec-Fetch-Site same-site", {{"HTTP_SEC_FETCH_SITE", "same-site"}, {"HTTP_ORIGIN", own}}},
  };
  for (const Case& c : foreign) {
    Headers extra = host;
    extra.insert(c.headers.begin(), c.headers.end());
    for (const char* action : {"kv1=stop", "kv1=restart"}) {
      CgiResult r = gw.get(action, extra);
      EXPECT_EQ(r.exitStatus, 1) << c.what;
      // The page frame stays, with one line and nothing else.
      EXPECT_EQ(r.body().rfind("<HEADER_HTML>\n" + kRefused, 0), 0u) << c.what << "\n" << r.body();
      EXPECT_EQ(r.body().substr(r.body().size() - 14), "<FOOTER_HTML>\n") << c.what;
      EXPECT_EQ(r.body().find("Stopping"), std::string::npos) << c.what;
    }
  }
  EXPECT_TRUE(receiver.running());

  // Browsers never act by GET, and a request without any browser header acts
  // only where a browser would have sent one (loopback, HTTPS): each of these
  // gets the confirmation page, which posts the same fields again, and
  // nothing stops.
  const std::string named = "http://gateway.example.org";
  struct Held {
    const char* what;
    bool post;
    Headers headers;
  } held[] = {
      {"link from the console's own page", false,
       {{"HTTP_ORIGIN", own}, {"HTTP_REFERER", own + "/QX/qxportal.exe?kv1=hp"}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}},
      {"typed address, bookmark or link from a mail", false, {{"HTTP_SEC_FETCH_SITE", "none"}}},
      {"navigation without a site", false, {{"HTTP_SEC_FETCH_MODE", "navigate"}}},
      {"no header, plain HTTP to a host name", false, {{"HTTP_HOST", "gateway.example.org"}}},
      {"POST without header, plain HTTP to a host name", true, {{"HTTP_HOST", "gateway.example.org"}}},
      {"POST opened directly", true, {{"HTTP_SEC_FETCH_SITE", "none"}, {"HTTP_ORIGIN", own}}},
  };
  for (const Held& c : held) {
    Headers extra = host;
    for (const auto& [k, v] : c.headers) extra[k] = v;
    CgiResult r = c.post ? gw.post("kv1=stop&kv2=x", "application/x-www-form-urlencoded", extra)
                         : gw.get("kv1=stop&kv2=x", extra);
    EXPECT_EQ(r.body().find("Stopping"), std::string::npos) << c.what << "\n" << r.body();
    EXPECT_NE(r.body().find("<form method=\"post\" action=\"qxportal.exe\" id=\"confirm-request\""),
              std::string::npos)
        << c.what << "\n" << r.body();
    EXPECT_NE(r.body().find("<input type=\"hidden\" name=\"kv1\" value=\"stop\">\n"
                            "<input type=\"hidden\" name=\"kv2\" value=\"x\">\n"),
              std::string::npos)
        << c.what;
    EXPECT_NE(r.body().find("Nothing was done yet: "), std::string::npos) << c.what;
  }
  EXPECT_TRUE(receiver.running());

  // The confirmation's POST (the console's own Origin), the console's forms
  // over plain HTTP to its host name, HTTPS and scripts on loopback act: the
  // first of them ends the process.
  struct Acting {
    const char* what;
    bool post;
    Headers headers;
  } acting[] = {
      {"confirmation's POST", true, {{"HTTP_ORIGIN", own}, {"HTTP_SEC_FETCH_SITE", "same-origin"}}},
      {"form POST over plain HTTP to the host name", true,
       {{"HTTP_HOST", "gateway.example.org"}, {"HTTP_ORIGIN", named}, {"HTTP_REFERER", named + "/QX/qxportal.exe"}}},
      {"script over HTTPS", false, {{"HTTP_HOST", "gateway.example.org"}, {"HTTPS", "on"}}},
      {"script on loopback", false, {}},
      {"script on localhost", false, {{"HTTP_HOST", "localhost:8080"}}},
  };
  for (const Acting& c : acting) {
    Headers extra = host;
    for (const auto& [k, v] : c.headers) extra[k] = v;
    // A page that only reads is never refused.
    EXPECT_EQ(gw.get("kv1=main", {{"HTTP_ORIGIN", "http://evil.example"}}).body().find(kRefused), std::string::npos);
    CgiResult r = c.post ? gw.post("kv1=stop&kv2=x", "application/x-www-form-urlencoded", extra)
                         : gw.get("kv1=stop&kv2=x", extra);
    EXPECT_EQ(r.body().find(kRefused), std::string::npos) << c.what << "\n" << r.body();
    EXPECT_NE(r.body().find("Stopping " + receiver.name() + "..."), std::string::npos) << c.what << "\n" << r.body();
  }
  EXPECT_TRUE(receiver.ends());
}

TEST_F(RequestSecurityTest, EveryActionThatChangesSomethingIsGuarded) {
  const char* const guarded[] = {"kv1=stop",          "kv1=restart",        "kv1=idxgen",
                                 "kv1=idxgen2",       "kv1=restore",        "tc=1",
                                 "qryexdata=Export&cb0=on&export_path=d:%5Cx",
                                 "qrycddata=Send&fs=d:%5C&cb_1=on",
                                 "qryexrep=1&directory=d:%5C", "kv1=dbim&kv2=1&kv3=1", "kv1=dbex", "qryexatt=1&fs=1",
                                 "kv1=dcmhdr&kv2=d:%5Cx.dcm", "qryexcd=1&directory=d:%5C", "kv1=hp&kv2=check",
                                 "kv1=queueretry&kv2=02_CJ_1", "kv1=queuedelete&kv2=02_CJ_1"};
  for (const char* query : guarded) {
    CgiResult r = gw.get(query, {{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://127.0.0.1:9"}});
    EXPECT_EQ(r.body(),
              "<HEADER_HTML>\n<p>Request refused: it came from http://127.0.0.1:9 (Origin). Actions that start a "
              "program or write a file run only from the console's own pages; nothing was done.</p>\n"
              "<FOOTER_HTML>\n")
        << query;
  }
  EXPECT_FALSE(fileExists(gw.drives() + "/d/x"));
  EXPECT_FALSE(fileExists(gw.root() + "/FDB/dblocations.dat"));
  // The home page without checks starts nothing and is never held.
  CgiResult home = gw.get("kv1=hp", {{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_SEC_FETCH_SITE", "none"}});
  EXPECT_EQ(home.body().find("confirm-request"), std::string::npos) << home.body();
}

// A multipart body is read part by part; more parts than any form has are
// refused with 413, and the upload files of the parts read so far go.
TEST_F(RequestSecurityTest, MultipartPartsAreCounted) {
  for (int parts : {kMaxFormParts, kMaxFormParts + 1}) {
    std::string body;
    for (int i = 0; i < parts; ++i)
      body += "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) +
              "\"; filename=\"x.txt\"\r\n\r\nx\r\n";
    body += "--b--\r\n";
    CgiResult r = gw.post(body, "multipart/form-data; boundary=b");
    EXPECT_EQ(r.exitStatus, 1) << parts;
    bool refused = r.body().find("Request refused: the form data has more than 10000 parts.") != std::string::npos;
    EXPECT_EQ(refused, parts > kMaxFormParts) << parts << "\n" << r.body().substr(0, 300);
  }
}

TEST_F(RequestSecurityTest, BodyOverTheLimitIsRefusedUnread) {
  struct Case {
    const char* what;
    std::string limit;
    std::string declared;
    std::string body;
    bool refused;
  } cases[] = {
      // Nothing is sent: a program that read would end without a page.
      {"default limit, one byte over", "", std::to_string((64 << 20) + 1), "", true},
      {"declared beyond 32 bits", "", "99999999999999", "", true},
      {"own limit", "100", "101", "", true},
      {"within the limit", "100", "8", "kv1=main", false},
      {"limit not a number: default", "x", "8", "kv1=main", false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> extra = {{"CONTENT_LENGTH", c.declared}};
    if (!c.limit.empty()) extra["QX_MAX_BODY"] = c.limit;
    for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=B"}) {
      if (!c.refused && std::string(type).find("multipart") != std::string::npos) continue;
      auto env = gw.env(extra);
      env["REQUEST_METHOD"] = "POST";
      env["CONTENT_TYPE"] = type;
      CgiResult r = runCgi(env, c.body);
      EXPECT_EQ(r.exitStatus, 1) << c.what;
      if (c.refused) {
        EXPECT_EQ(r.header(), "Status: 413 Content Too Large\r\nContent-type: text/html\r\n\r\n") << c.what;
        EXPECT_NE(r.body().find("Request refused: the form data has "), std::string::npos) << c.what;
      } else {
        EXPECT_EQ(r.body().find("Request refused"), std::string::npos) << c.what;
        EXPECT_NE(r.body().find("<ACTIVITIES>"), std::string::npos) << c.what << r.body();
      }
    }
  }
}

// Starts the program on a body that never ends, waits until its upload file
// exists, then sends sig.
TEST_F(RequestSecurityTest, UploadIsDeletedWhenASignalEndsTheRequest) {
  for (int sig : {SIGTERM, SIGPIPE}) {
    SCOPED_TRACE(sig);
    TempDir uploads;
    auto env = gw.env({{"REQUEST_METHOD", "POST"},
                       {"CONTENT_TYPE", "multipart/form-data; boundary=B"},
                       {"CONTENT_LENGTH", "1000000"},
                       {"TMPDIR", uploads.path()}});
    std::vector<std::string> strings;
    for (const auto& [k, v] : env) strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(QX_BINARY), nullptr};
    // Started with the signals at their defaults, as a web server starts a
    // CGI (this test program ignores SIGPIPE).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, QX_BINARY, &actions, &attributes, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    std::string start = "--B\r\nContent-Disposition: form-data; name=\"kv1\"\r\n\r\nmain\r\n"
                        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.dcm\"\r\n\r\n" +
                        std::string(5000, 'x');
    ASSERT_EQ(write(in[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
    bool appeared = false;
    for (int i = 0; i < 200 && !appeared; ++i) {
      appeared = !listDirectory(uploads.path()).empty();
      if (!appeared) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(appeared);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    close(in[1]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(listDirectory(uploads.path()), std::vector<std::string>{});
  }
}

}  // namespace
