// request_test.cpp: the CGI request layer and the dispatch, through the real
// binary: header and exit status, trace flags, multipart POST, upload files
// and failed decodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

// Every response must start with this header, including the page of an unknown action.
const char kHeader[] = "Content-type: text/html\r\n\r\n";

// Builds a multipart/form-data body with one part per field and, when fileField is not empty, a
// file part "study.dcm". It ends with the closing "--boundary--". For example, boundary "zz" with
// kv1=main gives "--zz\r\nContent-Disposition: form-data; name=\"kv1\"\r\n\r\nmain\r\n--zz--\r\n".
std::string multipartBody(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::string& fileField = "", const std::string& fileContent = "") {
  std::string body;
  for (const auto& [name, value] : fields)
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  if (!fileField.empty())
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fileField +
            "\"; filename=\"study.dcm\"\r\nContent-Type: application/dicom\r\n\r\n" + fileContent + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

class CgiRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { gateway_.writeMarkerTemplate(); }
  GatewayFixture gateway_;
  // Passed to the program as TMPDIR, so the tests can see upload files appear and check that they
  // are gone afterwards.
  TempDir uploads_;
};

TEST_F(CgiRequestTest, HeaderComesFirstAndExitStatusIsOne) {
  // An empty query, an unknown action and empty tc/dbex fields still get the header first and exit
  // status 1.
  for (const char* query : {"kv1=main", "", "kv1=no-such-action", "tc=&dbex="}) {
    CgiResult r = gateway_.get(query);
    EXPECT_EQ(r.exitStatus, 1) << query;
    EXPECT_EQ(r.output.rfind(kHeader, 0), 0u) << query;
  }
  CgiResult main = gateway_.get("kv1=main");
  EXPECT_NE(main.body().find("<HEADER_HTML_TOP>"), std::string::npos);
  // Another method decodes nothing: the page is the one of an empty action.
  auto env = gateway_.env({{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "kv1=main"}});
  CgiResult head = runCgi(env);
  EXPECT_EQ(head.exitStatus, 1);
  // The HEAD output equals an empty GET, which shows that QUERY_STRING was ignored.
  EXPECT_EQ(head.output, gateway_.get("").output);
}

TEST_F(CgiRequestTest, DebugTraceLinesAreEscapedAndFollowPriority) {
  // The first trace line names the branch and value slot taken, which shows the priority. A
  // non-empty tc beats dbex, but an empty tc does not count. qryex beats kv1=db, and qryexcd beats
  // qrycddata. Values are decoded ("%2B" to '+', '+' to a space) and then HTML-escaped.
  struct Case {
    std::string query;
    std::string firstLine;
  } cases[] = {
      {"qryexatt=a%2Bb+%3Cx%3E", "db,value7=a+b &lt;x&gt;<br<br>\n"},
      {"kv1=db&qryex=1", "db,value5=1<br<br>\n"},
      {"dbex=d&tc=t", "tc,value3=t<br>\n"},
      {"tc=&dbex=x", "db,value4=x<br<br>\n"},
      {"qrycddata=z&qryexcd=y", "db,value9=y<br<br>\n"},
      {"qryexdata=Send", "db,value6=Send<br<br>\n"},
  };
  for (const Case& c : cases) {
    CgiResult r = gateway_.get(c.query, {{"QUORIN_TRACE", "1"}});
    EXPECT_EQ(r.body().substr(0, c.firstLine.size()), c.firstLine) << c.query;
    // Flag 1 alone prints no environment dump, whose lines end in "<BR>".
    EXPECT_EQ(r.body().find("<BR>\n"), std::string::npos) << c.query;  // no environment dump
  }
}

TEST_F(CgiRequestTest, EnvironmentDumpFollowsTheHeader) {
  // An empty SERVER_NAME prints as empty, while unset variables print "undef". The dump escapes
  // '&' as "&amp;" but leaves "%3C" encoded, and flag 2 prints no "db,value" line.
  CgiResult r = gateway_.get("kv1=main&x=%3Cy%3E", {{"QUORIN_TRACE", "2"}, {"SERVER_NAME", ""}});
  std::string expectedStart = std::string(kHeader) +
                              "SERVER_SOFTWARE=undef<BR>\n"
                              "SERVER_NAME=<BR>\n"
                              "GATEWAY_INTERFACE=undef<BR>\n";
  EXPECT_EQ(r.output.substr(0, expectedStart.size()), expectedStart);
  EXPECT_NE(r.body().find("QUERY_STRING=kv1=main&amp;x=%3Cy%3E<BR>\n"), std::string::npos);
  EXPECT_NE(r.body().find("CONTENT_TYPE=undef<BR>\n<HEADER_HTML_TOP>"), std::string::npos);
  EXPECT_EQ(r.body().find("db,value"), std::string::npos);
  EXPECT_EQ(r.exitStatus, 1);
}

TEST_F(CgiRequestTest, PostDecodesTheBodyOnly) {
  // For a POST, QUERY_STRING's kv1=hp is ignored, and the page is that of the body's kv1=main.
  CgiResult urlencoded = gateway_.post("kv1=main", "application/x-www-form-urlencoded",
                                       {{"QUERY_STRING", "kv1=hp"}});
  EXPECT_EQ(urlencoded.exitStatus, 1);
  EXPECT_EQ(urlencoded.output, gateway_.get("kv1=main").output);
}

TEST_F(CgiRequestTest, MultipartPostIsDispatchedLikeUrlEncoded) {
  CgiResult urlencoded = gateway_.post("kv1=main&kv2=", "application/x-www-form-urlencoded");
  // A 70000-byte file part goes along with the fields. The page must match the URL-encoded form,
  // and the upload file must be gone by exit.
  std::string body = multipartBody("----qx7", {{"kv1", "main"}, {"kv2", ""}}, "upload", std::string(70000, 'd'));
  CgiResult multipart = gateway_.post(body, "multipart/form-data; boundary=----qx7", {{"TMPDIR", uploads_.path()}});
  EXPECT_EQ(multipart.exitStatus, 1);
  EXPECT_NE(multipart.body().find("<HEADER_HTML_TOP>"), std::string::npos);
  EXPECT_EQ(multipart.output, urlencoded.output);
  EXPECT_TRUE(listDirectory(uploads_.path()).empty());
}

// Runs the binary with a body written in two pieces; between them the
// request is still decoding, so its upload file can be watched.
TEST_F(CgiRequestTest, UploadFileExistsDuringTheRequestOnly) {
  const std::string content(200000, 'u');
  std::string body = multipartBody("b0undary", {{"kv1", "main"}}, "upload", content);
  // The body ends in "\r\n--b0undary--\r\n" (16 bytes), so a split 100 bytes from the end falls 84
  // bytes before the end of the 200000 'u's. The program is then still inside the file part.
  size_t split = body.size() - 100;  // inside the file's content
  auto env = gateway_.env({{"REQUEST_METHOD", "POST"},
                           {"CONTENT_TYPE", "multipart/form-data; boundary=b0undary"},
                           {"CONTENT_LENGTH", std::to_string(body.size())},
                           {"TMPDIR", uploads_.path()}});
  // envStrings must outlive posix_spawn, because envp points into them.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads the body from in and writes the page to out. Closing the parent's ends in the
  // child lets EOF arrive.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(QX_BINARY), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, QX_BINARY, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the child's ends. Otherwise reading out[0] would never see
  // EOF.
  close(in[0]);
  close(out[1]);
  // Clears the file status flags on the write end, so writes block instead of failing.
  fcntl(in[1], F_SETFL, 0);

  // The first part of the body can exceed the pipe buffer, so it is written from a thread while
  // the main thread polls the directory. The loop resumes after short writes and gives up on an
  // error.
  std::thread writer([&] {
    for (size_t done = 0; done < split;) {
      ssize_t n = write(in[1], body.data() + done, split - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  std::vector<std::string> during;
  // Polls up to 1000 times with 10 ms pauses (about 10 s) until the upload file exists.
  for (int i = 0; i < 1000 && during.empty(); ++i) {
    during = listDirectory(uploads_.path());
    if (during.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joined before any ASSERT, because returning with a joinable std::thread would end the test
  // program.
  writer.join();
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].rfind("qxup-", 0), 0u);
  // The last 100 bytes hold the rest of the file part and the closing boundary.
  ASSERT_EQ(write(in[1], body.data() + split, body.size() - split), static_cast<ssize_t>(body.size() - split));
  // Closing the write end gives the child EOF after the body.
  close(in[1]);
  std::string output;
  char buf[65536];
  // Reads until EOF before waitpid, so the child never blocks on a full output pipe.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output.find("<HEADER_HTML_TOP>"), std::string::npos);
  // After exit, the upload file is gone.
  EXPECT_TRUE(listDirectory(uploads_.path()).empty());
}

TEST_F(CgiRequestTest, ShortBodyEndsWithoutAnyOutput) {
  struct Case {
    std::string contentType;
    std::string body;
  } cases[] = {
      {"application/x-www-form-urlencoded", "kv1=main"},
      // Declared longer than sent, and the data ends inside the file part
      // (a complete body with its closing "--" would end decoding early).
      {"multipart/form-data; boundary=zz",
       multipartBody("zz", {{"kv1", "main"}}, "upload", std::string(5000, 'q')).substr(0, 5100)},
  };
  for (const Case& c : cases) {
    // CONTENT_LENGTH is declared 10 bytes longer than the data sent. Even with trace flags 3, the
    // program exits 255 with no header, and any upload file is removed.
    auto env = gateway_.env({{"REQUEST_METHOD", "POST"},
                             {"CONTENT_TYPE", c.contentType},
                             {"CONTENT_LENGTH", std::to_string(c.body.size() + 10)},
                             {"TMPDIR", uploads_.path()},
                             {"QUORIN_TRACE", "3"}});
    CgiResult r = runCgi(env, c.body);
    EXPECT_EQ(r.exitStatus, 255) << c.contentType;
    EXPECT_EQ(r.output, "") << c.contentType;
    EXPECT_TRUE(listDirectory(uploads_.path()).empty()) << c.contentType;
  }
}

TEST_F(CgiRequestTest, NegativeOrMissingLengthIsAnEmptyForm) {
  // "-5" and "abc" both give the page of an empty GET, so the "kv1=main" body is not taken as form
  // data.
  for (const char* length : {"-5", "abc"}) {
    auto env = gateway_.env({{"REQUEST_METHOD", "POST"},
                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                             {"CONTENT_LENGTH", length}});
    CgiResult r = runCgi(env, "kv1=main");
    EXPECT_EQ(r.exitStatus, 1) << length;
    EXPECT_EQ(r.output, gateway_.get("").output) << length;
  }
}

}  // namespace
