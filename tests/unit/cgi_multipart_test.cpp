// cgi_multipart_test.cpp: the multipart/form-data decoder and its pieces.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cgi/multipart.h"
#include "cgi/request.h"
#include "harness.h"

namespace {

int memoryFile(const std::string& data) {
  int fd = memfd_create("body", 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string field(const std::string& boundary, const std::string& headers, const std::string& content) {
  return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}

class CgiMultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buildHexTable();
    resetRequestState();
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    resetRequestState();
    if (fd_ >= 0) close(fd_);
    unsetenv("TMPDIR");
  }
  // Decodes body with the given boundary; declaredLength < 0: the body's size.
  int decode(const std::string& body, const std::string& boundary = "B", long declaredLength = -1) {
    resetRequestState();
    if (fd_ >= 0) close(fd_);
    fd_ = memoryFile(body);
    requestBodyFd = fd_;
    boundary_ = boundary;
    requestEnv.boundary = boundary_.c_str();
    requestEnv.contentLength = static_cast<int32_t>(declaredLength < 0 ? static_cast<long>(body.size()) : declaredLength);
    return parseMultipartBody();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const form_entry_t* e = formEntries; e; e = e->next) out.push_back(e->name);
    return out;
  }
  off_t bodyOffset() const { return lseek(fd_, 0, SEEK_CUR); }

  TempDir tmp_;
  int fd_ = -1;
  std::string boundary_;
};

TEST_F(CgiMultipartTest, TextFieldsInBodyOrderWithLineBreaksKept) {
  std::string body = "preamble\r\n" + field("B", "Content-Disposition: form-data; name=\"kv1\"", "main") +
                     field("B", "Content-Disposition: form-data; name=\"note\"", "l1\r\nl2\r\n") + "--B--\r\n";
  ASSERT_EQ(decode(body), DECODE_OK);
  ASSERT_EQ(names(), (std::vector<std::string>{"kv1", "note"}));
  const form_entry_t* note = formEntries->next;
  EXPECT_STREQ(note->value, "l1\r\nl2\r\n");
  EXPECT_EQ(note->valueLength, 8);
  EXPECT_STREQ(note->fileName, "");
  EXPECT_STREQ(note->tempFileName, "");
  char buffer[256];
  EXPECT_EQ(getFormString("note", buffer, sizeof buffer), FORM_OK);
  EXPECT_STREQ(buffer, "l1\nl2\n");
}

TEST_F(CgiMultipartTest, FileFieldGoesToAPrivateTemporaryFile) {
  std::string content("GIF\0\r\n-B\r\n--b-", 13);
  std::string body = field("B", "Content-Disposition: form-data; name=\"up\"; filename=\"C:\\a b.gif\"\r\n"
                                "Content-Type: image/gif",
                           content) +
                     "--B--";
  ASSERT_EQ(decode(body), DECODE_OK);
  ASSERT_NE(formEntries, nullptr);
  const form_entry_t* up = formEntries;
  EXPECT_STREQ(up->name, "up");
  EXPECT_STREQ(up->value, "");
  EXPECT_EQ(up->valueLength, 13);
  EXPECT_STREQ(up->fileName, "C:\\a b.gif");
  EXPECT_STREQ(up->contentType, "image/gif");
  std::string temp = up->tempFileName;
  EXPECT_EQ(temp.rfind(tmp_.path() + "/", 0), 0u) << temp;
  EXPECT_EQ(readFile(temp), content);
  struct stat st;
  ASSERT_EQ(stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  freeFormEntries();
  EXPECT_FALSE(fileExists(temp));
  EXPECT_TRUE(listDirectory(tmp_.path()).empty());
}

TEST_F(CgiMultipartTest, FileFieldWithoutFileNameIsATextField) {
  std::string body =
      field("B", "Content-Disposition: form-data; name=\"up\"; filename=\"\"\r\nContent-Type: application/octet-stream",
            "") +
      "--B--";
  ASSERT_EQ(decode(body), DECODE_OK);
  ASSERT_EQ(names(), (std::vector<std::string>{"up"}));
  EXPECT_STREQ(formEntries->value, "");
  EXPECT_EQ(formEntries->valueLength, 0);
  EXPECT_STREQ(formEntries->tempFileName, "");
  EXPECT_STREQ(formEntries->contentType, "application/octet-stream");
  EXPECT_TRUE(listDirectory(tmp_.path()).empty());
}

TEST_F(CgiMultipartTest, ContentResemblingTheBoundaryStaysContent) {
  const std::string b = "XyZ123";
  std::string tricky = "a\r\n--XyZ12\r\n--X\r\r\n--XyZ12--XyZ123 \r\n-";
  std::string body = field(b, "Content-Disposition: form-data; name=\"v\"", tricky) + "--" + b + "--";
  ASSERT_EQ(decode(body, b), DECODE_OK);
  ASSERT_NE(formEntries, nullptr);
  EXPECT_EQ(std::string(formEntries->value, static_cast<size_t>(formEntries->valueLength)), tricky);
}

TEST_F(CgiMultipartTest, BinaryValueKeepsItsLength) {
  std::string binary("ab\0cd", 5);
  ASSERT_EQ(decode(field("B", "Content-Disposition: form-data; name=v", binary) + "--B--"), DECODE_OK);
  EXPECT_EQ(formEntries->valueLength, 5);
  EXPECT_EQ(std::string(formEntries->value, 5), binary);
  char buffer[16];
  EXPECT_EQ(getFormString("v", buffer, sizeof buffer), FORM_OK);
  EXPECT_STREQ(buffer, "ab");
}

TEST_F(CgiMultipartTest, EndsOfTheBody) {
  std::string one = field("B", "Content-Disposition: form-data; name=a", "1");
  struct Case {
    std::string body;
    int result;
    size_t entries;
  } cases[] = {
      {one + "--B--garbage that is never read", DECODE_OK, 1},
      {one + "--B\r\n", DECODE_OK, 1},       // boundary line ends the body
      {one + "--B", DECODE_IO_ERROR, 0},     // fewer than two bytes after it
      {one + "--B-", DECODE_IO_ERROR, 0},
      {one.substr(0, one.size() - 3), DECODE_IO_ERROR, 0},  // ends inside the part
      {"no boundary at all", DECODE_OK, 0},
      {"--B", DECODE_OK, 0},
      {"--B\r\n", DECODE_OK, 0},
      {"--B--\r\n", DECODE_OK, 0},
      {"", DECODE_OK, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode(c.body), c.result) << c.body;
    if (c.result == DECODE_OK) {
      EXPECT_EQ(names().size(), c.entries) << c.body;
    }
  }
}

TEST_F(CgiMultipartTest, NeverReadsPastTheDeclaredLength) {
  std::string first = field("B", "Content-Disposition: form-data; name=a", "1");
  std::string body = first + field("B", "Content-Disposition: form-data; name=b", std::string(5000, 'x')) + "--B--";
  long declared = static_cast<long>(first.size()) + 100;
  EXPECT_EQ(decode(body, "B", declared), DECODE_IO_ERROR);
  EXPECT_LE(bodyOffset(), declared);
  // A file part cut short leaves no temporary file behind.
  std::string upload = field("B", "Content-Disposition: form-data; name=f; filename=f.bin", std::string(9000, 'y'));
  EXPECT_EQ(decode(upload, "B", 4000), DECODE_IO_ERROR);
  EXPECT_LE(bodyOffset(), 4000);
  EXPECT_TRUE(listDirectory(tmp_.path()).empty());
  // The declared length may also end a complete body early: what follows is
  // never read.
  std::string complete = first + "--B--";
  EXPECT_EQ(decode(complete + "trailing", "B", static_cast<long>(complete.size())), DECODE_OK);
  EXPECT_LE(bodyOffset(), static_cast<off_t>(complete.size()));
}

TEST_F(CgiMultipartTest, HeaderAndAttributeNamesIgnoreCase) {
  std::string body =
      field("B", "content-DISPOSITION: Form-Data; NAME=\"a\"; FileName=\"f.txt\"\r\nCONTENT-type: Text/Plain; charset=x",
            "data") +
      "--B--";
  ASSERT_EQ(decode(body), DECODE_OK);
  ASSERT_EQ(names(), (std::vector<std::string>{"a"}));
  EXPECT_STREQ(formEntries->fileName, "f.txt");
  EXPECT_STREQ(formEntries->contentType, "Text/Plain");
  EXPECT_EQ(readFile(formEntries->tempFileName), "data");
}

TEST_F(CgiMultipartTest, DispositionAttributes) {
  struct Case {
    std::string disposition;
    std::string name;
    std::string fileName;
  } cases[] = {
      {"form-data; x=1; name=\"a\"; y=\"2;3\"", "a", ""},
      {"form-data; name=\"a;b\"", "a;b", ""},
      {"form-data; name=plain ; z=q", "plain ", ""},
      {"form-data; foo; name=\"a\"", "", ""},
      {"form-data; name=\"first\"; name=\"second\"", "second", ""},
      {"form-data;name=a;filename=", "a", ""},
      {"form-data; name=\"a\"xyz; other=1", "a", ""},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(decode(field("B", "Content-Disposition: " + c.disposition, "v") + "--B--"), DECODE_OK)
        << c.disposition;
    ASSERT_EQ(names(), (std::vector<std::string>{c.name})) << c.disposition;
    EXPECT_STREQ(formEntries->fileName, c.fileName.c_str()) << c.disposition;
  }
}

TEST_F(CgiMultipartTest, PartsThatAreNotFormDataAreSkippedWhole) {
  std::string body = field("B", "Content-Disposition: attachment; name=\"x\"",
                           "Content-Disposition: form-data; name=\"evil\"\r\n\r\nboo") +
                     field("B", "X-Empty:\r\nContent-Disposition: form-data; name=\"hidden\"", "h") +
                     field("B", "Content-Type: text/plain", "no disposition") +
                     field("B", "Content-Disposition: form-data; name=\"kept\"", "k") + "--B--";
  ASSERT_EQ(decode(body), DECODE_OK);
  EXPECT_EQ(names(), (std::vector<std::string>{"kept"}));
}

TEST_F(CgiMultipartTest, LargeBinaryUploadRoundTrips) {
  std::mt19937 rng(7);
  std::string content(3 << 20, '\0');
  for (char& c : content) c = static_cast<char>(rng() % 8 == 0 ? "\r\n-B"[rng() % 4] : rng());
  for (size_t at; (at = content.find("\r\n--B")) != std::string::npos;) content[at] = 'x';
  std::string body = field("B", "Content-Disposition: form-data; name=f; filename=big.bin", content) +
                     field("B", "Content-Disposition: form-data; name=t", content.substr(0, 100000)) + "--B--";
  ASSERT_EQ(decode(body), DECODE_OK);
  ASSERT_EQ(names(), (std::vector<std::string>{"f", "t"}));
  EXPECT_EQ(formEntries->valueLength, static_cast<int32_t>(content.size()));
  EXPECT_TRUE(readFile(formEntries->tempFileName) == content);
  EXPECT_TRUE(std::string(formEntries->next->value, 100000) == content.substr(0, 100000));
}

TEST_F(CgiMultipartTest, UnwritableTempDirectoryKeepsTheUploadInMemory) {
  setenv("TMPDIR", (tmp_.path() + "/missing").c_str(), 1);
  ASSERT_EQ(decode(field("B", "Content-Disposition: form-data; name=f; filename=a.txt", "abc") + "--B--"),
            DECODE_OK);
  ASSERT_NE(formEntries, nullptr);
  EXPECT_STREQ(formEntries->value, "abc");
  EXPECT_STREQ(formEntries->tempFileName, "");
}

// The pieces, on a reader over a memory file.
class CgiBodyReaderTest : public ::testing::Test {
 protected:
  void open(const std::string& data, int32_t limit = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = memoryFile(data);
    initBodyReader(reader_.get(), fd_, limit < 0 ? static_cast<int32_t>(data.size()) : limit);
  }
  std::string read(int n) {
    std::string out(static_cast<size_t>(n), '\0');
    int got = readBody(reader_.get(), reinterpret_cast<unsigned char*>(out.data()), n);
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  std::unique_ptr<body_reader_t> reader_ = std::make_unique<body_reader_t>();
  int fd_ = -1;
};

TEST_F(CgiBodyReaderTest, PutBackBytesComeFirstInOrder) {
  open("abcdef", 4);
  EXPECT_EQ(read(2), "ab");
  ASSERT_TRUE(unreadBody(reader_.get(), reinterpret_cast<const unsigned char*>("XY"), 2));
  EXPECT_EQ(read(3), "XYc");
  EXPECT_EQ(read(10), "d");  // the declared length ends the data
  unsigned char byte;
  EXPECT_EQ(readBody(reader_.get(), &byte, 1), -1);
  EXPECT_EQ(readBody(reader_.get(), &byte, 0), 0);
  EXPECT_EQ(reader_->taken, 4);
  EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 4);
}

TEST_F(CgiBodyReaderTest, StoreWrapsAroundAndRefusesOverflow) {
  open("");
  std::string chunk(700, 'q');
  for (int round = 0; round < 3; ++round) {
    chunk[0] = static_cast<char>('0' + round);
    ASSERT_TRUE(unreadBody(reader_.get(), reinterpret_cast<const unsigned char*>(chunk.data()), 700));
    EXPECT_EQ(read(700), chunk);
  }
  std::string tooMuch(1024, 'z');
  EXPECT_FALSE(unreadBody(reader_.get(), reinterpret_cast<const unsigned char*>(tooMuch.data()), 1024));
}

TEST_F(CgiBodyReaderTest, ReadsToTheBoundary) {
  struct Case {
    std::string data;
    int result;
    std::string value;
    std::string rest;
  } cases[] = {
      {"ab\r\n-\r\n--B\r\nrest", DECODE_OK, "ab\r\n-", "rest"},
      {"x\r\n--B--end", DECODE_OK, "x", "--end"},
      {"\r\n--B\r\n", DECODE_OK, "", ""},
      {"\r\r\n--B\r\n", DECODE_OK, "\r", ""},
      {"x\r\n--B", DECODE_IO_ERROR, "", ""},
      {"x\r\n--", DECODE_IO_ERROR, "", ""},
  };
  for (const Case& c : cases) {
    open(c.data);
    char* value = reinterpret_cast<char*>(1);
    int32_t length = -1;
    EXPECT_EQ(readToBoundary(reader_.get(), "\r\n--B", nullptr, &value, &length), c.result) << c.data;
    if (c.result == DECODE_OK) {
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(std::string(value, static_cast<size_t>(length)), c.value) << c.data;
      EXPECT_EQ(value[length], '\0');
      free(value);
      EXPECT_EQ(read(100), c.rest) << c.data;
    } else {
      EXPECT_EQ(value, nullptr);
      EXPECT_EQ(length, 0);
    }
  }
}

TEST_F(CgiBodyReaderTest, ReadsHeaderLines) {
  struct Case {
    std::string data;
    int nameSize;
    bool result;
    std::string name;
    std::string value;
    std::string rest;
  } cases[] = {
      {"Name: value\r\nrest", 64, true, "Name", "value", "rest"},
      {"Na me :  v a \nrest", 64, true, "Name", "v a ", "rest"},
      {":x: y\n", 64, true, ":x", "y", ""},
      {"a:b: c\n", 64, true, "a", "b: c", ""},
      {"abc\r\nrest", 64, false, "abc", "", "rest"},
      {"X-Empty:\r\nNext: v\r\n", 64, false, "X-Empty", "", "Next: v\r\n"},
      {"\r\nrest", 64, false, "", "", "rest"},
      {"a: b\rXrest", 64, true, "a", "b", "Xrest"},
      {"abcdef: xyz\n", 3, true, "ab", "xy", ""},
      {"a: b", 64, false, "", "", ""},
  };
  for (const Case& c : cases) {
    open(c.data);
    std::vector<char> name(static_cast<size_t>(c.nameSize)), value(static_cast<size_t>(c.nameSize));
    EXPECT_EQ(readHeaderLine(reader_.get(), name.data(), c.nameSize, value.data(), c.nameSize), c.result) << c.data;
    EXPECT_EQ(std::string(name.data()), c.name) << c.data;
    EXPECT_EQ(std::string(value.data()), c.value) << c.data;
    EXPECT_EQ(read(100), c.rest) << c.data;
  }
}

TEST_F(CgiBodyReaderTest, ParsesHeaderValues) {
  struct Case {
    std::string header;
    int size;
    std::string main;
    std::string name;
    std::string fileName;
  } cases[] = {
      {"  form-data; name=\"a\"; filename=\"b.txt\"", 64, "form-data", "a", "b.txt"},
      {"\"quoted;main\" junk; name=x", 64, "quoted;main", "x", ""},
      {"form-data ; NAME = \"sp\" ", 64, "form-data ", "sp", ""},
      {"form-data; name=\"unterminated", 64, "form-data", "unterminated", ""},
      {"form-data; name=\"abcdefgh\"", 4, "for", "abc", ""},
      {"form-data; bad-attr=1; name=a", 64, "form-data", "", ""},
      {"form-data; filename=\"C:\\dir\\f.dcm\"; name=n", 64, "form-data", "n", "C:\\dir\\f.dcm"},
  };
  static const char* const kNames[] = {"name", "filename", nullptr};
  for (const Case& c : cases) {
    std::vector<char> mainValue(static_cast<size_t>(c.size)), name(static_cast<size_t>(c.size), 'J'),
        fileName(static_cast<size_t>(c.size), 'J');
    char* const targets[] = {name.data(), fileName.data()};
    parseHeaderValue(c.header.c_str(), mainValue.data(), kNames, targets, c.size);
    EXPECT_EQ(std::string(mainValue.data()), c.main) << c.header;
    EXPECT_EQ(std::string(name.data()), c.name) << c.header;
    EXPECT_EQ(std::string(fileName.data()), c.fileName) << c.header;
  }
}

}  // namespace
