// cgi_form_test.cpp: URL-encoded decoding and the form lookups.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "cgi/request.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class CgiFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buildHexTable();
    resetRequestState();
  }
  void TearDown() override { resetRequestState(); }
  // Decodes text as a query string into a fresh list.
  int decode(const std::string& text) {
    resetRequestState();
    return parseUrlEncoded(text.data(), text.size());
  }
  Pairs pairs() const {
    Pairs out;
    for (const form_entry_t* e = formEntries; e; e = e->next) out.emplace_back(e->name, e->value);
    return out;
  }
};

TEST_F(CgiFormTest, DecodesPairsWithTheirQuirks) {
  struct Case {
    std::string input;
    Pairs expected;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a+b=c+d%2Bx%2b", {{"a b", "c d+x+"}}},
      {"v=%41%6a%4A", {{"v", "AjJ"}}},
      {"v=ab%", {{"v", "ab"}}},
      {"v=ab%4", {{"v", "ab"}}},
      {"v=%G1", {{"v", "\x01"}}},
      {"=x&y=", {{"", "x"}, {"y", ""}}},
      {"a&b=c", {{"a&b", "c"}}},
      {"a=1&&b=2", {{"a", "1"}, {"&b", "2"}}},
      {"a=1&tail", {{"a", "1"}}},
      {"tail", {}},
      {"", {}},
      {"a==b", {{"a", "=b"}}},
      {"a=1&", {{"a", "1"}}},
      {"t=l1%0D%0Al2", {{"t", "l1\r\nl2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.input), DECODE_OK) << c.input;
    EXPECT_EQ(pairs(), c.expected) << c.input;
  }
}

TEST_F(CgiFormTest, EntriesOfUrlEncodedDataHaveEmptyUploadTexts) {
  ASSERT_EQ(decode("v=%00abc&w=xyz"), DECODE_OK);
  const form_entry_t* v = formEntries;
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->valueLength, 0);  // up to the first zero byte
  EXPECT_STREQ(v->fileName, "");
  EXPECT_STREQ(v->contentType, "");
  EXPECT_STREQ(v->tempFileName, "");
  EXPECT_EQ(v->next->valueLength, 3);
}

TEST_F(CgiFormTest, UrlDecodeOfARange) {
  const char text[] = "a%20b%2";
  char* out = urlDecode(text, 5);  // "a%20b" without the cut-off tail
  EXPECT_STREQ(out, "a b");
  free(out);
  out = urlDecode(text, 0);
  EXPECT_STREQ(out, "");
  free(out);
}

TEST_F(CgiFormTest, GetFormStringNormalisesLineBreaksAndCuts) {
  struct Case {
    std::string value;
    int size;
    int result;
    std::string out;
  } cases[] = {
      {"plain", 256, FORM_OK, "plain"},
      {"a\r\nb", 256, FORM_OK, "a\nb"},
      {"\r\n\r\n", 256, FORM_OK, "\n\n"},
      {"\r\r\n", 256, FORM_OK, "\n\n"},
      {"a\rb", 256, FORM_OK, "a\nb"},
      {"x\r\n", 256, FORM_OK, "x\n"},
      {"", 256, FORM_EMPTY, ""},
      {std::string(300, 'x'), 256, FORM_TRUNCATED, std::string(255, 'x')},
      {std::string(255, 'x'), 256, FORM_OK, std::string(255, 'x')},
      {"abc\r\n", 4, FORM_TRUNCATED, "abc"},
      {"ab\r\n\r\nc", 4, FORM_TRUNCATED, "ab\n"},
      {"ab", 1, FORM_TRUNCATED, ""},
      {std::string("a\0b", 3), 256, FORM_OK, "a"},
      {std::string("\0b", 2), 256, FORM_EMPTY, ""},
  };
  for (const Case& c : cases) {
    resetRequestState();
    char* value = static_cast<char*>(malloc(c.value.size() + 1));
    memcpy(value, c.value.data(), c.value.size());
    value[c.value.size()] = '\0';
    ASSERT_TRUE(appendFormEntry(strdup("f"), value, static_cast<int32_t>(c.value.size()), strdup(""), strdup(""),
                                strdup("")));
    std::vector<char> buffer(static_cast<size_t>(c.size), '#');
    EXPECT_EQ(getFormString("f", buffer.data(), c.size), c.result) << c.value;
    EXPECT_EQ(std::string(buffer.data()), c.out) << c.value;
  }
}

TEST_F(CgiFormTest, LookupsAreExactAndTakeTheFirstEntry) {
  ASSERT_EQ(decode("KV1=upper&kv=short&kv1=a&kv1=b"), DECODE_OK);
  char buffer[256] = "junk";
  EXPECT_EQ(getFormString("kv1", buffer, sizeof buffer), FORM_OK);
  EXPECT_STREQ(buffer, "a");
  EXPECT_EQ(getFormString("Kv1", buffer, sizeof buffer), FORM_NOT_FOUND);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(findFormEntry("KV1"), formEntries);
  EXPECT_EQ(findFormEntry("k"), nullptr);
}

TEST_F(CgiFormTest, EntryNamesAreDistinctInFirstAppearanceOrder) {
  ASSERT_EQ(decode("b=1&a=2&b=3&c=4&a=5"), DECODE_OK);
  char** names = nullptr;
  ASSERT_EQ(getFormEntryNames(&names), FORM_OK);
  std::vector<std::string> got;
  for (char** p = names; *p; ++p) got.emplace_back(*p);
  EXPECT_EQ(got, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(freeStringArray(names), 0);

  resetRequestState();
  ASSERT_EQ(getFormEntryNames(&names), FORM_OK);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names[0], nullptr);
  freeStringArray(names);
}

TEST_F(CgiFormTest, ListsFieldNamesEscaped) {
  ASSERT_EQ(decode("a=1&%3Cb%3E=2&a=3"), DECODE_OK);
  testing::internal::CaptureStdout();
  listFormFieldNames();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "List of All Submitted Form Field Names:<p>\n<ul>\n<li>a\n<li>&lt;b&gt;\n</ul>\n");
  resetRequestState();
  testing::internal::CaptureStdout();
  listFormFieldNames();
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "List of All Submitted Form Field Names:<p>\n<ul>\n</ul>\n");
}

TEST_F(CgiFormTest, ReadsTheBodyOfTheDeclaredLengthOnly) {
  int fd = memfd_create("body", 0);
  std::string data = "a=1&b=2&c=3";
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  lseek(fd, 0, SEEK_SET);
  requestBodyFd = fd;
  requestEnv.contentLength = 7;  // "a=1&b=2"
  EXPECT_EQ(readUrlEncodedBody(), DECODE_OK);
  EXPECT_EQ(pairs(), (Pairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 7);

  resetRequestState();
  lseek(fd, 0, SEEK_SET);
  requestBodyFd = fd;
  requestEnv.contentLength = 20;  // longer than the body
  EXPECT_EQ(readUrlEncodedBody(), DECODE_IO_ERROR);
  close(fd);
}

// A body arriving a byte at a time (escapes, "=" and "&" split across
// reads) decodes as the same text given whole.
TEST_F(CgiFormTest, ABodyInPiecesDecodesAsAWhole) {
  for (std::string body : {"a=1&b=%41%42+c&n%3Dm=x%26y", "x&y=1&=2&z", "cut=%4", "v=%41&w=%", "q=%%41"}) {
    ASSERT_EQ(decode(body), DECODE_OK);
    Pairs whole = pairs();
    resetRequestState();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::thread writer([&] {
      for (char c : body) {
        ASSERT_EQ(write(ends[1], &c, 1), 1);
        std::this_thread::yield();
      }
      close(ends[1]);
    });
    requestBodyFd = ends[0];
    requestEnv.contentLength = static_cast<int32_t>(body.size());
    EXPECT_EQ(readUrlEncodedBody(), DECODE_OK) << body;
    writer.join();
    close(ends[0]);
    EXPECT_EQ(pairs(), whole) << body;
  }
}

TEST_F(CgiFormTest, ManyFieldsKeepTheirOrder) {
  std::string query;
  for (int i = 0; i < 5000; ++i) query += "cb" + std::to_string(i) + "=on&";
  ASSERT_EQ(decode(query), DECODE_OK);
  int i = 0;
  for (const form_entry_t* e = formEntries; e; e = e->next, ++i) ASSERT_EQ(e->name, "cb" + std::to_string(i));
  EXPECT_EQ(i, 5000);
}

}  // namespace
