// hostile_decoder_test.cpp: the multipart decoder fed from memory with
// bodies whose tricky parts fall where the decoder's read-ahead ends, so
// that its byte-wise search and its put-back store are exercised.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "cgi/multipart.h"
#include "cgi/request.h"

namespace {

class HostileDecoder : public ::testing::Test {
 protected:
  void SetUp() override { buildHexTable(); }
  void TearDown() override { resetRequestState(); }

  // Decodes body as a multipart body with the boundary, read through a
  // memory file (every read delivers the whole read-ahead).
  int decode(const std::string& boundary, const std::string& body) {
    resetRequestState();
    boundary_ = boundary;
    requestEnv.boundary = boundary_.c_str();
    requestEnv.contentLength = static_cast<int32_t>(body.size());
    int fd = memfd_create("body", 0);
    EXPECT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    lseek(fd, 0, SEEK_SET);
    requestBodyFd = fd;
    int result = parseMultipartBody();
    close(fd);
    return result;
  }
  std::string value(const char* name) {
    form_entry_t* e = findFormEntry(name);
    return e ? std::string(e->value, static_cast<size_t>(e->valueLength)) : "<missing>";
  }
  std::string boundary_;
};

constexpr size_t kReadAhead = sizeof(body_reader_t::ahead);

TEST_F(HostileDecoder, PartialBoundaryMatchesAcrossTheReadAhead) {
  // Preamble bytes that begin the first boundary "--aa" twice over ("--a--aa"),
  // placed so that the first three end the read-ahead: after the put-back of
  // the failed match the first boundary must still be found.
  const std::string fields = "\r\nContent-Disposition: form-data; name=\"kv1\"\r\n\r\nmain\r\n--aa--\r\n";
  for (size_t cut = 1; cut <= 7; ++cut) {
    std::string tricky = "--a--aa";
    std::string body = std::string(kReadAhead - cut, 'x') + tricky + fields;
    ASSERT_EQ(decode("aa", body), DECODE_OK) << cut;
    EXPECT_EQ(value("kv1").substr(0, 40), "main") << "tricky bytes cut after " << cut;
  }
}

TEST_F(HostileDecoder, BoundaryLookAlikesInContentAcrossTheReadAhead) {
  // Content that resembles the boundary at every offset around the end of
  // the read-ahead stays content, byte for byte.
  const std::string boundary = "-x-";
  const std::string lookAlike = "\r\n---x\r\n--\r\n---x+\r\n-";
  for (size_t cut = 1; cut <= lookAlike.size() + 2; ++cut) {
    std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\n";
    std::string content = std::string(kReadAhead - head.size() - cut, 'c') + lookAlike + "end";
    std::string body = head + content + "\r\n--" + boundary + "--\r\n";
    ASSERT_EQ(decode(boundary, body), DECODE_OK) << cut;
    EXPECT_TRUE(value("v") == content) << "look-alike cut after " << cut << ": the value differs from the content";
  }
}

}  // namespace
