// toolkit_template_test.cpp: template sections and placeholder transfers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "toolkit/template.h"

namespace {

// Collects what a transfer writes.
class Output {
 public:
  Output() : stream_(open_memstream(&data_, &size_)) {}
  // The stream is closed before the buffer is freed, because closing can still write into and
  // reallocate data_.
  ~Output() {
    if (stream_) fclose(stream_);
    free(data_);
  }
  FILE* stream() { return stream_; }
  // Flushing first makes data_ and size_ cover everything written so far.
  std::string text() {
    fflush(stream_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};

// The sections cover edge cases. There is text before the first marker, and ROW uses CRLF line
// ends. PRICE has lone dollar signs and an unknown placeholder, EMPTY is followed directly by the
// next marker, and LAST has no final newline.
const char* kTemplate =
    "text before any section is not part of one\n"
    "[[HEADER_HTML]]\n"
    "<html>\n"
    "<head></head>\n"
    "[[ROW]]\r\n"
    "<tr class=\"$color$\"><td>$key$</td><td>$value$</td><td>$key$</td></tr>\r\n"
    "[[PRICE]]\n"
    "$ 5 for $key1$ and $key$, $unknown$ stays$\n"
    "[[EMPTY]]\n"
    "[[LAST]]\n"
    "no line end at the end";

class ToolkitTemplateTest : public ::testing::Test {
 protected:
  // NV_TRACE is cleared so that no trace comment wraps the transferred text and breaks the exact
  // comparisons.
  void SetUp() override {
    unsetenv("NV_TRACE");
    dir_.write("conf/doc_templates_qx.conf", kTemplate);
    tpl_ = nv_FileOpen(path().c_str(), "r");
    ASSERT_NE(tpl_, nullptr);
  }
  void TearDown() override {
    if (tpl_) fclose(tpl_);
    unsetenv("NV_TRACE");
  }
  std::string path() const { return dir_.file("conf/doc_templates_qx.conf"); }
  std::string section(const char* name) {
    Output out;
    nv_TransferSection(tpl_, name, out.stream());
    return out.text();
  }
  std::string replaced(const char* name, int count, const replacement_t* reps, bool escaped = true) {
    Output out;
    if (escaped) {
      nv_TransferSection_r(tpl_, name, out.stream(), count, reps);
    } else {
      nv_TransferSection_r_unescaped(tpl_, name, out.stream(), count, reps);
    }
    return out.text();
  }
  TempDir dir_;
  FILE* tpl_ = nullptr;
};

// Reading HEADER_HTML twice and out of file order shows that a transfer does not depend on where
// the previous one left the stream. Section names are matched with case.
TEST_F(ToolkitTemplateTest, SectionsKeepTheirLineEndsInAnyOrderAndRepeatedly) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"ROW", "<tr class=\"$color$\"><td>$key$</td><td>$value$</td><td>$key$</td></tr>\r\n"},
      {"HEADER_HTML", "<html>\n<head></head>\n"},
      {"EMPTY", ""},
      {"LAST", "no line end at the end"},
      {"HEADER_HTML", "<html>\n<head></head>\n"},
      // Missing sections and names that differ in case write nothing.
      {"MISSING", ""},
      {"header_html", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(section(c.name), c.text) << c.name;
  Output out;
  EXPECT_TRUE(nv_TransferSection(tpl_, "HEADER_HTML", out.stream()));
  EXPECT_FALSE(nv_TransferSection(tpl_, "MISSING", out.stream()));
  EXPECT_FALSE(nv_TransferSection(nullptr, "HEADER_HTML", out.stream()));
}

// The value inserted for $value$ keeps its own $key$, which shows that replaced text is not
// scanned again. The backslash passes unescaped, while <, >, &, quotes and apostrophes become
// entities.
TEST_F(ToolkitTemplateTest, EveryPlaceholderIsReplacedInOnePassAndEscaped) {
  replacement_t row[] = {{"$key$", "d:\\DB <1>"}, {"$value$", "$key$ & \"q\" 'a'"}, {"$color$", "shaded"}};
  EXPECT_EQ(replaced("ROW", 3, row),
            "<tr class=\"shaded\"><td>d:\\DB &lt;1&gt;</td><td>$key$ &amp; &quot;q&quot; &#39;a&#39;</td>"
            "<td>d:\\DB &lt;1&gt;</td></tr>\r\n");
  EXPECT_EQ(replaced("ROW", 3, row, false),
            "<tr class=\"shaded\"><td>d:\\DB <1></td><td>$key$ & \"q\" 'a'</td><td>d:\\DB <1></td></tr>\r\n");
  // Keys that share a start: the longest one that matches is taken; lone
  // dollar signs and unknown placeholders stay as they are.
  replacement_t price[] = {{"$key$", "K"}, {"$key1$", "K1"}};
  EXPECT_EQ(replaced("PRICE", 2, price), "$ 5 for K1 and K, $unknown$ stays$\n");
  // No replacements, a null value, a count below the list.
  EXPECT_EQ(replaced("PRICE", 0, nullptr), "$ 5 for $key1$ and $key$, $unknown$ stays$\n");
  replacement_t nulls[] = {{"$key$", nullptr}, {"$key1$", "never"}};
  // With a count of 1 only the first pair is used, so $key1$ stays and the null value for $key$
  // writes nothing.
  EXPECT_EQ(replaced("PRICE", 1, nulls), "$ 5 for $key1$ and , $unknown$ stays$\n");
  EXPECT_EQ(replaced("MISSING", 2, price), "");
}

TEST_F(ToolkitTemplateTest, TraceNamesTheSectionInAnHtmlComment) {
  setenv("NV_TRACE", "1", 1);
  std::string traced = section("HEADER_HTML");
  EXPECT_NE(traced.find("<!--"), std::string::npos);
  EXPECT_NE(traced.find("HEADER_HTML"), std::string::npos);
  EXPECT_NE(traced.find("-->"), std::string::npos);
  EXPECT_NE(traced.find("<html>\n<head></head>\n"), std::string::npos);
  // Setting NV_TRACE to 0 turns the comment off again within the same process.
  setenv("NV_TRACE", "0", 1);
  EXPECT_EQ(section("HEADER_HTML"), "<html>\n<head></head>\n");
}

TEST_F(ToolkitTemplateTest, FileIsParsedOncePerProcess) {
  struct stat before;
  ASSERT_EQ(stat(path().c_str(), &before), 0);
  // Same size, same modification time, other text: a second open still
  // transfers what was parsed at the first.
  std::string changed = kTemplate;
  // Changing only the case of the tag keeps the size equal. Restoring both timestamps then leaves
  // only the content different.
  changed.replace(changed.find("<html>"), 6, "<HTML>");
  dir_.write("conf/doc_templates_qx.conf", changed);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  // The second open names the file with backslashes and other case, and still gets the text parsed
  // at the first open.
  FILE* second = nv_FileOpen((dir_.path() + "\\CONF\\DOC_TEMPLATES_QX.CONF").c_str(), "r");
  ASSERT_NE(second, nullptr);
  Output out;
  nv_TransferSection(second, "HEADER_HTML", out.stream());
  fclose(second);
  EXPECT_EQ(out.text(), "<html>\n<head></head>\n");
}

TEST(ToolkitTemplate, MissingFileOpensNothingAndForeignStreamsWork) {
  TempDir dir;
  EXPECT_EQ(nv_FileOpen(dir.file("missing.conf").c_str(), "r"), nullptr);
  EXPECT_EQ(nv_FileOpen("", "r"), nullptr);
  EXPECT_EQ(nv_FileOpen(nullptr, "r"), nullptr);
  // A stream the template services did not open, then another file that may
  // reuse the same stream object: each transfers its own text.
  dir.write("one.conf", "[[A]]\none\n");
  dir.write("two.conf", "[[A]]\ntwo, longer\n");
  for (const char* name : {"one.conf", "two.conf"}) {
    // Two files of different length opened with plain fopen may get the same FILE address. The
    // expected texts show that the second does not receive the first's parse.
    FILE* f = fopen(dir.file(name).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    Output out;
    nv_TransferSection(f, "A", out.stream());
    fclose(f);
    EXPECT_EQ(out.text(), std::string(name) == "one.conf" ? "one\n" : "two, longer\n");
  }
}

}  // namespace
