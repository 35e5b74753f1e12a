// hostile_form_test.cpp: hostile requests through the real binary: over-long
// and binary values, huge names and field counts, zero-byte escapes, markup
// in every echoed value, malformed multipart bodies. Each request ends with
// its whole page (or, for a body that cannot be decoded, with no answer at
// all), the page stays well-formed, hostile texts show as text, and no
// upload file outlives the request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include <string>
#include <vector>

#include "harness.h"
#include "hostile_page_check.h"
#include "html/page.h"

namespace {

using hostile::kAttributeBreak;
using hostile::kScript;

// Short name for urlEncode, which keeps the case table below compact.
std::string enc(const std::string& s) { return urlEncode(s); }

// A request that stops reading its body early must not end the test program.
[[maybe_unused]] const bool kPipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Every test gets a fresh GatewayFixture; SetUp installs the real template, a receiver named
// STORE1, and an uploads directory that serves as TMPDIR, so that leftover upload files can be
// listed after each request.
class HostileForm : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.installRealTemplate();
    // STORE1 is the text the "zero escape inside action" case expects to see: kv1 read as "hp" up
    // to the zero byte shows the receivers.
    fx.writeConf("Receivers.conf", "[STORE1]\nCommand=x\n");
    mkdir(uploads().c_str(), 0700);
  }
  std::string uploads() const { return fx.dir().file("uploads"); }

  // The request's page must be whole, well-formed and free of raw markup.
  void expectSafePage(const CgiResult& r, const std::string& what) {
    EXPECT_EQ(r.exitStatus, 1) << what;
    // The header must be exactly one Content-type line and the blank line; a status line or any
    // extra header fails the check.
    EXPECT_EQ(r.header(), "Content-type: text/html\r\n\r\n") << what;
    std::string body = r.body();
    // An unknown action writes no document, only what the trace asks for.
    if (body.find("<html") != std::string::npos) {
      EXPECT_EQ(hostile::htmlProblem(body), "") << what;
    }
    EXPECT_EQ(hostile::rawMarkupProblem(body), "") << what;
    // An empty uploads directory after each request shows that no upload file outlived it.
    EXPECT_EQ(listDirectory(uploads()), std::vector<std::string>{}) << what << ": upload file left behind";
  }

  GatewayFixture fx;
};

struct GetCase {
  const char* what;
  std::string query;
  const char* trace;
  // Null means the page's content is not checked, only its form.
  const char* mustShow;  // a text the page must hold (escaped form), or null
};

TEST_F(HostileForm, GetRequestsEndWithWellFormedPages) {
  const std::string longValue(120000, 'A');
  std::string manyFields = "kv1=main";
  // 6000 fields on top of kv1, each name and value built from its index, as in "f5999=5999".
  for (int i = 0; i < 6000; ++i) manyFields += "&f" + std::to_string(i) + "=" + std::to_string(i);
  // Trace levels differ from case to case, so values echoed under trace are checked as well as
  // values the pages write themselves.
  const std::vector<GetCase> cases = {
      {"over-long value", "kv1=main&junk=" + longValue, "0", nullptr},
      {"over-long action", "kv1=" + std::string(100000, 'h'), "1", nullptr},
      {"binary value", "kv1=main&b=%00%01%02%ff%fe%80\x80\xff\xc3(", "1", nullptr},
      {"binary action", "kv1=%ff%fe%00main&kv2=%c3%28%80", "1", nullptr},
      {"name of 60000 characters", "kv1=main&" + std::string(60000, 'n') + "=1", "0", nullptr},
      {"6000 fields", manyFields, "0", nullptr},
      {"zero escape before action", "kv1=%00hp", "1", nullptr},
      {"zero escape inside action", "kv1=hp%00junk", "0", "STORE1"},
      {"escape cut off", "kv1=hp&kv2=%", "0", nullptr},
      {"escape of one digit", "kv1=hp&kv2=%4", "0", nullptr},
      {"script in kv2 with trace", "kv1=hp&kv2=" + enc(kScript), "3", nullptr},
      {"attribute break in kv2", "kv1=rec&kv2=" + enc(kAttributeBreak), "3", nullptr},
      {"script in tc", "tc=" + enc(kScript) + "&" + enc(kScript) + "=on", "1", hostile::kScriptShown.c_str()},
      {"script in dbex", "dbex=" + enc(kScript), "1", hostile::kScriptShown.c_str()},
      {"script in qryex", "qryex=" + enc(kScript), "1", hostile::kScriptShown.c_str()},
      {"script in qryexdata", "qryexdata=" + enc(kScript) + "&cb0=on", "1", hostile::kScriptShown.c_str()},
      {"script in qryexatt", "qryexatt=" + enc(kAttributeBreak), "1", hostile::kAttributeBreakShown.c_str()},
      {"script in qryexcd", "qryexcd=" + enc(kScript), "1", hostile::kScriptShown.c_str()},
      {"script in qrycddata", "qrycddata=" + enc(kScript), "1", hostile::kScriptShown.c_str()},
      {"raw markup in the query string", "kv1=hp&x=" + kScript + "&y=" + kAttributeBreak, "2",
       hostile::kScriptShown.c_str()},
      {"script as rules entity", "kv1=aet&kv2=" + enc(kScript), "1", hostile::kScriptShown.c_str()},
      {"script as QR file", "kv1=qrconf&kv2=" + enc(kScript), "1", hostile::kScriptShown.c_str()},
      {"script as image location", "kv1=dbim&kv2=" + enc(kScript) + "&kv3=" + enc(kAttributeBreak), "1", nullptr},
  };
  for (const GetCase& c : cases) {
    CgiResult r = fx.get(c.query, {{"QUORIN_TRACE", c.trace}, {"TMPDIR", uploads()}});
    expectSafePage(r, c.what);
    if (c.mustShow) {
      EXPECT_NE(r.body().find(c.mustShow), std::string::npos) << c.what;
    }
  }
}

TEST_F(HostileForm, PostedUrlEncodedBodiesOfManyMegabytes) {
  // 4 MB of escapes in one value, and 40000 fields with thousand-character names.
  std::string big = "kv1=main&big=";
  // (4 << 20) / 3 = 1398101 repeats of "%41" give 4194303 encoded bytes, which decode to 1398101
  // 'A'.
  for (int i = 0; i < (4 << 20) / 3; ++i) big += "%41";
  expectSafePage(fx.post(big, "application/x-www-form-urlencoded", {{"TMPDIR", uploads()}}), "4 MB value");
  std::string names = "kv1=main";
  // Each field is about 1006 bytes (separator, 1000 'n', up to five digits, '='), so the body is
  // about 40 MB.
  for (int i = 0; i < 40000; ++i) names += "&" + std::string(1000, 'n') + std::to_string(i) + "=";
  expectSafePage(fx.post(names, "application/x-www-form-urlencoded", {{"TMPDIR", uploads()}}), "40000 names");
}

struct MultipartCase {
  const char* what;
  std::string contentType;
  std::string body;
  long long declaredExtra;  // CONTENT_LENGTH = body size + this (when lengthText is empty)
  std::string lengthText;   // CONTENT_LENGTH as given, when set
  int outcome;              // kPage, kNoAnswer (a failed decode), kEither or kTooLarge
};
// Expected outcomes: kPage is a safe page, kNoAnswer is exit 255 with no output, kEither accepts
// either of those two, and kTooLarge is a 413 refusal.
constexpr int kPage = 1, kNoAnswer = 2, kEither = 3, kTooLarge = 4;

// The headers come without their final CRLF; the trailing CRLF after the content is the one that
// comes before the next delimiter.
std::string part(const std::string& boundary, const std::string& headers, const std::string& content) {
  return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

TEST_F(HostileForm, MalformedMultipartBodies) {
  const std::string mp = "multipart/form-data; boundary=";
  const std::string kv1 = part("B", "Content-Disposition: form-data; name=\"kv1\"", "main");
  // An upload whose file name carries the script text.
  const std::string upload =
      part("B", "Content-Disposition: form-data; name=\"up\"; filename=\"" + kScript + ".dcm\"", "DICM\0\1\2");
  std::string manyParts;
  // 3000 small named parts after kv1, to test a large number of form entries.
  for (int i = 0; i < 3000; ++i) manyParts += part("B", "Content-Disposition: form-data; name=\"p" + std::to_string(i) + "\"", "v");
  std::string manyUploads;
  // 200 file parts, all named "f", so each one creates its own upload file, and all must be
  // removed.
  for (int i = 0; i < 200; ++i)
    manyUploads += part("B", "Content-Disposition: form-data; name=\"f\"; filename=\"f" + std::to_string(i) + "\"", "x");
  // Longer than the 70 characters RFC 2046 allows, long enough to be cut by the content-type
  // buffer.
  const std::string longBoundary(3000, 'b');
  const std::vector<MultipartCase> cases = {
      {"well-formed with upload", mp + "B", kv1 + upload + "--B--\r\n", 0, "", kPage},
      {"no boundary parameter", "multipart/form-data", kv1 + "--B--\r\n", 0, "", kEither},
      {"empty boundary", mp, "--\r\n" + kv1, 0, "", kPage},
      {"boundary never present", mp + "NOPE", kv1 + upload + "--B--\r\n", 0, "", kPage},
      {"no closing boundary", mp + "B", kv1 + upload, 0, "", kNoAnswer},
      {"upload cut in the middle", mp + "B", kv1 + "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\nDATA", 0, "", kNoAnswer},
      {"declared longer than sent", mp + "B", kv1 + upload + "--B--\r\n", 5000, "", kPage},
      {"declared shorter than sent", mp + "B", kv1 + upload + "--B--\r\n", -20, "", kNoAnswer},
      {"negative length", mp + "B", kv1 + "--B--\r\n", 0, "-5", kPage},
      {"length beyond 32 bits", mp + "B", kv1 + "--B--\r\n", 0, "99999999999999", kTooLarge},
      {"length not a number", mp + "B", kv1 + "--B--\r\n", 0, "x12", kPage},
      {"header line of 20000 characters", mp + "B",
       kv1 + part("B", "Content-Disposition: form-data; name=\"" + std::string(20000, 'h') + "\"", "v") + "--B--\r\n", 0, "", kPage},
      {"20000 header lines", mp + "B",
       kv1 + "--B\r\n" + [] { std::string h; for (int i = 0; i < 20000; ++i) h += "X-H: 1\r\n"; return h; }() +
           "Content-Disposition: form-data; name=\"z\"\r\n\r\nv\r\n--B--\r\n", 0, "", kPage},
      // Boundaries have at most 70 characters (RFC 2046); one cut by the
      // content-type buffer may fail the decode, but never the process.
      {"boundary of 3000 characters", mp + longBoundary,
       part(longBoundary, "Content-Disposition: form-data; name=\"kv1\"", "main") + "--" + longBoundary + "--\r\n", 0, "", kEither},
      {"lone carriage returns", mp + "B", "--B\rContent-Disposition: form-data; name=\"kv1\"\r\rmain\r\n--B--", 0, "", kPage},
      {"line feeds only", mp + "B", "--B\nContent-Disposition: form-data; name=kv1\n\nmain\r\n--B--\n", 0, "", kPage},
      {"zero bytes in headers", mp + "B",
       kv1 + part("B", std::string("Content-Disposition: form-data;\0 name=\"a\0b\"", 41), std::string("\0\0", 2)) + "--B--\r\n", 0, "", kPage},
      {"unquoted and unterminated attributes", mp + "B",
       kv1 + part("B", "Content-Disposition: form-data; name=\"open; filename=\"x", "v") + part("B", "Content-Disposition: form-data; name=; =; ;;", "w") + "--B--\r\n", 0, "", kPage},
      {"not form-data parts", mp + "B",
       part("B", "Content-Disposition: attachment; name=\"kv1\"", "hp") + kv1 + "--B--\r\n", 0, "", kPage},
      {"markup in names and file names", mp + "B",
       kv1 + part("B", "Content-Disposition: form-data; name=\"" + kScript + "\"; filename=\"" + kAttributeBreak + "\"", kScript) + "--B--\r\n", 0, "", kPage},
      {"3000 parts", mp + "B", kv1 + manyParts + "--B--\r\n", 0, "", kPage},
      {"200 uploads", mp + "B", kv1 + manyUploads + "--B--\r\n", 0, "", kPage},
      {"boundary look-alikes in content", mp + "B",
       kv1 + part("B", "Content-Disposition: form-data; name=\"f\"; filename=\"g\"", "\r\n--\r\n--B-\r\n-B\r\n--b") + "--B--\r\n", 0, "", kPage},
      {"upload with unusable TMPDIR", mp + "B", kv1 + upload + "--B--\r\n", 0, "", kPage},
  };
  for (const MultipartCase& c : cases) {
    // CONTENT_LENGTH is the body size plus declaredExtra unless lengthText is set; for example
    // "declared shorter than sent" declares 20 bytes fewer than it sends.
    std::string length = c.lengthText.empty() ? std::to_string(static_cast<long long>(c.body.size()) + c.declaredExtra)
                                              : c.lengthText;
    // Only this case gets a TMPDIR that does not exist, so no upload file can be created, yet a
    // page is still required.
    std::string tmp = std::string(c.what) == "upload with unusable TMPDIR" ? fx.dir().file("no/such/dir") : uploads();
    auto env = fx.env({{"REQUEST_METHOD", "POST"}, {"CONTENT_TYPE", c.contentType}, {"CONTENT_LENGTH", length},
                       {"TMPDIR", tmp}, {"QUORIN_TRACE", "1"}});
    CgiResult r = runCgi(env, c.body);
    // For kEither, exit status 255 is an accepted failed decode; any other status must give a safe
    // page.
    if (c.outcome == kPage || (c.outcome == kEither && r.exitStatus != 255)) {
      expectSafePage(r, c.what);
    } else if (c.outcome == kTooLarge) {
      // Refused unread, with a page that says why.
      EXPECT_EQ(r.header().rfind("Status: 413 ", 0), 0u) << c.what;
      EXPECT_EQ(hostile::htmlProblem(r.body()), "") << c.what;
      // The body was refused unread, so no upload file may exist.
      EXPECT_EQ(listDirectory(uploads()), std::vector<std::string>{}) << c.what;
    } else {
      // A body that cannot be decoded gets no answer at all.
      EXPECT_EQ(r.exitStatus, 255) << c.what;
      // Empty output means not even a header was written.
      EXPECT_EQ(r.output, "") << c.what;
      EXPECT_EQ(listDirectory(uploads()), std::vector<std::string>{}) << c.what;
    }
  }
}

}  // namespace
