// cgi_environment_test.cpp: environment capture, content-type splitting,
// protocol-word comparisons, decoder choice and the environment dump.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "cgi/request.h"
#include "harness.h"
#include <cstring>

namespace {

// Every variable a test may set. Each capture and teardown unsets all of them, so no value leaks
// in from the process environment or an earlier case.
const char* const kCgiVariables[] = {
    "SERVER_SOFTWARE", "SERVER_NAME", "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "SERVER_PORT", "REQUEST_METHOD",
    "PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME", "QUERY_STRING", "REMOTE_HOST", "REMOTE_ADDR", "AUTH_TYPE",
    "REMOTE_USER", "REMOTE_IDENT", "CONTENT_TYPE", "CONTENT_LENGTH", "HTTP_ACCEPT", "HTTP_USER_AGENT",
    "HTTP_REFERER", "HTTP_COOKIE"};

// Sets exactly the given CGI variables (all others unset) and captures them.
class CgiEnvironmentTest : public ::testing::Test {
 protected:
  // Fills hexDigitValue before each test. The HexDigitTable test and the decoders read that table.
  void SetUp() override { buildHexTable(); }
  void TearDown() override {
    // Clears the captured request and any decoded entries before the variables go, so the next
    // test starts empty.
    resetRequestState();
    for (const char* name : kCgiVariables) unsetenv(name);
    if (bodyFd_ >= 0) close(bodyFd_);
  }
  void capture(const std::map<std::string, std::string>& vars) {
    // Resetting and unsetting everything first means captureRequestEnvironment sees only the
    // variables in vars.
    resetRequestState();
    for (const char* name : kCgiVariables) unsetenv(name);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    captureRequestEnvironment();
  }
  // Puts data behind the request body descriptor.
  void setBody(const std::string& data) {
    if (bodyFd_ >= 0) close(bodyFd_);
    // memfd_create gives an anonymous in-memory file. Rewinding after the write puts the read
    // position at the body's start, where the decoder begins reading through requestBodyFd.
    bodyFd_ = memfd_create("body", 0);
    ASSERT_EQ(write(bodyFd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    lseek(bodyFd_, 0, SEEK_SET);
    requestBodyFd = bodyFd_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Walks the form entries from the list head along next, giving the names in list order.
    for (const form_entry_t* e = formEntries; e; e = e->next) out.push_back(e->name);
    return out;
  }
  int bodyFd_ = -1;
};

// Every byte value 0 to 255 is checked. Any byte that is not a hex digit maps to 0, and both cases
// of A to F map to 10 to 15.
TEST_F(CgiEnvironmentTest, HexDigitTable) {
  for (int c = 0; c < 256; ++c) {
    int expected = (c >= '0' && c <= '9') ? c - '0'
                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                            : 0;
    EXPECT_EQ(hexDigitValue[c], expected) << c;
  }
}

// The media type is everything before the first ';', kept as written, including case and a
// trailing space. "boundary=" is found without case after spaces or tabs that follow a ';'. Its
// value ends at whitespace but not at a ';', and quotes are kept: "\"q-1\";x=2". With no boundary
// parameter, or no CONTENT_TYPE at all, the boundary is empty.
TEST_F(CgiEnvironmentTest, SplitsContentTypeParameters) {
  struct Case {
    const char* contentType;
    const char* mediaType;
    const char* boundary;
  } cases[] = {
      {"multipart/form-data; boundary=AaB03x", "multipart/form-data", "AaB03x"},
      {"MULTIPART/Form-Data;BOUNDARY=AaB03x", "MULTIPART/Form-Data", "AaB03x"},
      {"multipart/form-data; charset=utf-8; boundary=xyz tail", "multipart/form-data", "xyz"},
      {"multipart/form-data;\t boundary=xyz\tmore", "multipart/form-data", "xyz"},
      {"multipart/form-data ; boundary=xyz", "multipart/form-data ", "xyz"},
      {"multipart/form-data; boundary=\"q-1\";x=2", "multipart/form-data", "\"q-1\";x=2"},
      {"application/x-www-form-urlencoded; charset=UTF-8", "application/x-www-form-urlencoded", ""},
      {"text/plain", "text/plain", ""},
      {"a;b;c", "a", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    capture({{"CONTENT_TYPE", c.contentType}});
    EXPECT_STREQ(requestEnv.contentType, c.mediaType) << c.contentType;
    EXPECT_STREQ(requestEnv.boundary, c.boundary) << c.contentType;
  }
  capture({});
  EXPECT_STREQ(requestEnv.contentType, "");
  EXPECT_STREQ(requestEnv.boundary, "");
}

// CONTENT_TYPE is cut to 1023 bytes before splitting. The 30-byte prefix leaves 1023 - 30 = 993
// boundary bytes. With 1030 x's the ';' falls past the cut, so the media type is 1023 x's and
// there is no boundary.
TEST_F(CgiEnvironmentTest, CutsLongContentTypeBeforeSplitting) {
  std::string prefix = "multipart/form-data; boundary=";
  capture({{"CONTENT_TYPE", prefix + std::string(2000, 'b')}});
  EXPECT_STREQ(requestEnv.contentType, "multipart/form-data");
  EXPECT_EQ(std::string(requestEnv.boundary), std::string(1023 - prefix.size(), 'b'));
  capture({{"CONTENT_TYPE", std::string(1030, 'x') + ";boundary=y"}});
  EXPECT_EQ(std::string(requestEnv.contentType), std::string(1023, 'x'));
  EXPECT_STREQ(requestEnv.boundary, "");
}

// Leading whitespace and one sign are allowed, and reading stops at the first non-digit. " - 3"
// gives 0 because a space follows the sign. Values outside int32 are clamped to INT32_MAX or
// INT32_MIN. An unset variable gives 0.
TEST_F(CgiEnvironmentTest, ReadsContentLengthLikeAtoi) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"42", 42},        {"  42abc", 42},       {"+7", 7},  {"-5", -5},
               {"x1", 0},         {"", 0},               {" - 3", 0}, {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN}};
  for (const Case& c : cases) {
    capture({{"CONTENT_LENGTH", c.text}});
    EXPECT_EQ(requestEnv.contentLength, c.value) << c.text;
  }
  capture({});
  EXPECT_EQ(requestEnv.contentLength, 0);
}

// CONTENT_TYPE and CONTENT_LENGTH are left out because they are parsed into other fields, not
// copied. After an empty capture, unset variables read as empty text, not null.
TEST_F(CgiEnvironmentTest, CapturesEveryVariableOrEmptyText) {
  std::map<std::string, std::string> vars;
  for (const char* name : kCgiVariables) vars[name] = std::string("v-") + name;
  vars.erase("CONTENT_TYPE");
  vars.erase("CONTENT_LENGTH");
  capture(vars);
  const request_env_t& e = requestEnv;
  const char* fields[] = {e.serverSoftware, e.serverName,  e.gatewayInterface, e.serverProtocol, e.serverPort,
                          e.requestMethod,  e.pathInfo,    e.pathTranslated,   e.scriptName,     e.queryString,
                          e.remoteHost,     e.remoteAddr,  e.authType,         e.remoteUser,     e.remoteIdent,
                          e.httpAccept,     e.httpUserAgent, e.httpReferer,    e.httpCookie};
  const char* order[] = {"SERVER_SOFTWARE", "SERVER_NAME", "GATEWAY_INTERFACE", "SERVER_PROTOCOL", "SERVER_PORT",
                         "REQUEST_METHOD", "PATH_INFO", "PATH_TRANSLATED", "SCRIPT_NAME", "QUERY_STRING",
                         "REMOTE_HOST", "REMOTE_ADDR", "AUTH_TYPE", "REMOTE_USER", "REMOTE_IDENT", "HTTP_ACCEPT",
                         "HTTP_USER_AGENT", "HTTP_REFERER", "HTTP_COOKIE"};
  for (size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(std::string(fields[i]), std::string("v-") + order[i]);
  capture({});
  for (const char* f : {e.serverSoftware, e.requestMethod, e.queryString, e.httpCookie}) EXPECT_STREQ(f, "");
}

// Case is folded for ASCII only, so 0xE9 and 0xC9 differ. Any text begins with the empty prefix. A
// prefix longer than the text never matches.
TEST_F(CgiEnvironmentTest, ComparesProtocolWordsWithoutCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } equalCases[] = {{"post", "POST", true}, {"PoSt", "pOsT", true}, {"", "", true},     {"post", "pos", false},
                    {"pos", "post", false}, {"a-b", "A-B", true},   {"a-b", "a_b", false}, {"\xe9", "\xc9", false}};
  for (const Case& c : equalCases) EXPECT_EQ(equalNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  Case prefixCases[] = {{"boundary=x", "BOUNDARY=", true}, {"Boundary=", "boundary=", true},
                        {"bound", "boundary=", false},     {"anything", "", true},
                        {"", "", true},                    {"boundary:x", "boundary=", false}};
  for (const Case& c : prefixCases) EXPECT_EQ(beginsWithNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// GET, in any case, decodes QUERY_STRING. HEAD or no method decodes nothing and still returns
// DECODE_OK. POST decodes only the body, never the query. The body is read only when the media
// type equals the urlencoded type without case, so a space before ';' stops it. A missing,
// non-numeric or negative length reads nothing. A length of 10 over a 3-byte body gives
// DECODE_IO_ERROR.
TEST_F(CgiEnvironmentTest, ChoosesTheDecoderFromMethodAndContentType) {
  const std::string urlencoded = "application/x-www-form-urlencoded";
  struct Case {
    std::map<std::string, std::string> vars;
    std::string body;
    int result;
    std::vector<std::string> names;
  } cases[] = {
      {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "a=1&b=2"}}, "", DECODE_OK, {"a", "b"}},
      {{{"REQUEST_METHOD", "get"}, {"QUERY_STRING", "a=1"}}, "", DECODE_OK, {"a"}},
      {{{"REQUEST_METHOD", "GeT"}, {"QUERY_STRING", "a=1"}}, "", DECODE_OK, {"a"}},
      {{{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", ""}}, "", DECODE_OK, {}},
      {{{"REQUEST_METHOD", "HEAD"}, {"QUERY_STRING", "a=1"}}, "", DECODE_OK, {}},
      {{{"QUERY_STRING", "a=1"}}, "", DECODE_OK, {}},
      {{{"REQUEST_METHOD", "POST"}, {"QUERY_STRING", "q=1"}, {"CONTENT_TYPE", urlencoded}, {"CONTENT_LENGTH", "3"}},
       "b=2",
       DECODE_OK,
       {"b"}},
      {{{"REQUEST_METHOD", "post"},
        {"CONTENT_TYPE", "Application/X-WWW-Form-Urlencoded; charset=UTF-8"},
        {"CONTENT_LENGTH", "3"}},
       "b=2",
       DECODE_OK,
       {"b"}},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded + " ; charset=x"}, {"CONTENT_LENGTH", "3"}},
       "b=2",
       DECODE_OK,
       {}},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "3"}}, "b=2", DECODE_OK, {}},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded}}, "b=2", DECODE_OK, {}},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded}, {"CONTENT_LENGTH", "abc"}}, "b=2", DECODE_OK, {}},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded}, {"CONTENT_LENGTH", "-3"}}, "b=2", DECODE_OK, {}},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", "multipart/form-data; boundary=B"}, {"CONTENT_LENGTH", "-3"}},
       "--B\r\n",
       DECODE_OK,
       {}},
      {{{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", urlencoded}, {"CONTENT_LENGTH", "10"}},
       "b=2",
       DECODE_IO_ERROR,
       {}},
  };
  for (const Case& c : cases) {
    capture(c.vars);
    setBody(c.body);
    EXPECT_EQ(decodeFormData(), c.result) << c.body;
    EXPECT_EQ(names(), c.names) << c.body;
    // A negative length never lets a decoder read: the body stays unread.
    if (c.vars.count("CONTENT_LENGTH") && c.vars.at("CONTENT_LENGTH") == "-3") {
      EXPECT_EQ(lseek(bodyFd_, 0, SEEK_CUR), 0);
    }
  }
}

// For GET, the length becomes that of the query string, 8 for "kv1=main", replacing the
// CONTENT_LENGTH of 2.
TEST_F(CgiEnvironmentTest, GetUsesTheQueryLengthAsContentLength) {
  capture({{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "kv1=main"}, {"CONTENT_LENGTH", "2"}});
  ASSERT_EQ(decodeFormData(), DECODE_OK);
  EXPECT_EQ(requestEnv.contentLength, 8);
  ASSERT_NE(formEntries, nullptr);
  EXPECT_STREQ(formEntries->value, "main");
}

// Sixteen variables are printed: SERVER_SOFTWARE through REMOTE_IDENT, then CONTENT_TYPE.
// CONTENT_LENGTH and the HTTP_ variables are left out. An unset variable prints "undef", while one
// set to empty prints nothing after '='. Values are HTML-escaped. CONTENT_TYPE is printed whole,
// not as the split media type.
TEST_F(CgiEnvironmentTest, DumpsSixteenVariablesFreshFromTheEnvironment) {
  capture({{"SERVER_NAME", ""},
           {"QUERY_STRING", "a=<b>&c"},
           {"CONTENT_TYPE", "multipart/form-data; boundary=x"},
           {"CONTENT_LENGTH", "5"},
           {"HTTP_COOKIE", "k=v"}});
  testing::internal::CaptureStdout();
  dumpEnvironment();
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "SERVER_SOFTWARE=undef<BR>\n"
            "SERVER_NAME=<BR>\n"
            "GATEWAY_INTERFACE=undef<BR>\n"
            "SERVER_PROTOCOL=undef<BR>\n"
            "SERVER_PORT=undef<BR>\n"
            "REQUEST_METHOD=undef<BR>\n"
            "PATH_INFO=undef<BR>\n"
            "PATH_TRANSLATED=undef<BR>\n"
            "SCRIPT_NAME=undef<BR>\n"
            "QUERY_STRING=a=&lt;b&gt;&amp;c<BR>\n"
            "REMOTE_HOST=undef<BR>\n"
            "REMOTE_ADDR=undef<BR>\n"
            "AUTH_TYPE=undef<BR>\n"
            "REMOTE_USER=undef<BR>\n"
            "REMOTE_IDENT=undef<BR>\n"
            "CONTENT_TYPE=multipart/form-data; boundary=x<BR>\n");
}

TEST_F(CgiEnvironmentTest, WritesTheContentTypeHeader) {
  testing::internal::CaptureStdout();
  // The header ends in CR LF CR LF. The empty line closes the CGI header block.
  writeContentType("text/html");
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Content-type: text/html\r\n\r\n");
}

// Both entries get strdup copies and are released only through freeFormEntries in this test. The
// entry whose last argument names a file must have that file deleted, and the list head must be
// null afterwards.
TEST_F(CgiEnvironmentTest, FreeingTheEntriesDeletesUploadFiles) {
  TempDir dir;
  std::string upload = dir.file("upload");
  dir.write("upload", "data");
  ASSERT_TRUE(appendFormEntry(strdup("f"), strdup(""), 4, strdup("a.txt"), strdup("text/plain"),
                              strdup(upload.c_str())));
  ASSERT_TRUE(appendFormEntry(strdup("g"), strdup("x"), 1, strdup(""), strdup(""), strdup("")));
  freeFormEntries();
  EXPECT_EQ(formEntries, nullptr);
  EXPECT_FALSE(fileExists(upload));
}

}  // namespace
