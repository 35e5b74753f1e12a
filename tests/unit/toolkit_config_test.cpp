// toolkit_config_test.cpp: the sectioned configuration reader.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "toolkit/config.h"

namespace {

// Walks a reader as the views do (section by section, item by item, through
// the cursor) and writes what it saw as "[name]{a=1|b=2}" per section.
std::string walk(KeyValueHandling& kv) {
  std::string seen;
  for (int s = 0; s < kv.sectionCount(); ++s) {
    seen += "[" + std::string(kv.sectionName()) + "]{";
    for (int i = 0; i < kv.itemCount(); ++i) {
      if (i) seen += "|";
      seen += std::string(kv.itemName()) + "=" + kv.itemValue();
      kv.nextItem();
    }
    seen += "}";
    kv.nextSection();
  }
  return seen;
}

std::string parse(const std::string& content) {
  TempDir dir;
  dir.write("x.conf", content);
  KeyValueHandling kv(dir.file("x.conf").c_str());
  return walk(kv);
}

TEST(ToolkitConfig, ReadsSectionsAndItemsByTheTable) {
  struct Case {
    const char* content;
    const char* seen;
  } cases[] = {
      {"", ""},
      {"[a]\nx=1\ny=2\n[b]\nz=3\n", "[a]{x=1|y=2}[b]{z=3}"},
      {"[a]\r\nx=1\r\ny=2\r\n[b]\r\nz=3\r\n", "[a]{x=1|y=2}[b]{z=3}"},
      {"[a]\nx=1", "[a]{x=1}"},  // no line end at the end
      // Section names: between the first '[' and the last ']', as they stand.
      {"[d:\\HalvornRoot\\DB 1]\n[QR: main]\n[a]b]\n[ spaced ]\n[]\n",
       "[d:\\HalvornRoot\\DB 1]{}[QR: main]{}[a]b]{}[ spaced ]{}[]{}"},
      {"  [indented]  \n", "[indented]{}"},
      // Items: name and value trimmed; the value is everything after the first '='.
      {"[s]\n  Name  =  some value  \nCommand=storescu -aec X=Y host 104\nEmpty=\n=novalue\n",
       "[s]{Name=some value|Command=storescu -aec X=Y host 104|Empty=|=novalue}"},
      {"[s]\nDirectory=d:\\Data\\DB1\\\n", "[s]{Directory=d:\\Data\\DB1\\}"},
      // Comments, blank lines and lines without '=' are ignored.
      {"; top\n# top\n[s]\n; x=1\n# y=2\n\n   \nnoequals\nz=3 ; not a comment\n", "[s]{z=3 ; not a comment}"},
      // Items before the first section are ignored.
      {"orphan=1\n[s]\nx=1\n", "[s]{x=1}"},
      // Duplicate sections and items are kept in file order.
      {"[s]\nx=1\nx=2\n[s]\nx=3\n", "[s]{x=1|x=2}[s]{x=3}"},
      // A byte order mark before the first line is not part of it.
      {"\xEF\xBB\xBF[s]\nx=1\n", "[s]{x=1}"},
      // Values are bytes: UTF-8 and tabs pass through.
      {"[s]\nName=M\xC3\x9CLLER^ANNA\t\n", "[s]{Name=M\xC3\x9CLLER^ANNA}"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.content), c.seen) << c.content;
}

TEST(ToolkitConfig, LinesAcrossTheReadBufferStayWhole) {
  // The reader takes the file in 4096-byte pieces: items whose line starts
  // in one piece and ends in the next, or spans several, read whole.
  for (size_t pad : {4080u, 4090u, 4095u, 4096u, 4097u}) {
    std::string content = "[s]\n; " + std::string(pad - 7, 'x') + "\nKey=value across\nLong=" +
                          std::string(9000, 'v') + "\nLast=1";
    EXPECT_EQ(parse(content), "[s]{Key=value across|Long=" + std::string(9000, 'v') + "|Last=1}") << pad;
  }
}

TEST(ToolkitConfig, CursorStartsOnFirstItemAndNextSectionSkipsTheRest) {
  TempDir dir;
  dir.write("r.conf", "[0]\nEchoCheck=a\nLogFile=b\n[1]\n[2]\nCommand=c\n");
  KeyValueHandling kv(dir.file("r.conf").c_str());
  ASSERT_EQ(kv.sectionCount(), 3);
  EXPECT_STREQ(kv.sectionName(), "0");
  EXPECT_EQ(kv.itemCount(), 2);
  EXPECT_STREQ(kv.itemName(), "EchoCheck");
  EXPECT_STREQ(kv.itemValue(), "a");
  EXPECT_TRUE(kv.nextSection());  // without walking the items
  EXPECT_STREQ(kv.sectionName(), "1");
  EXPECT_EQ(kv.itemCount(), 0);
  EXPECT_STREQ(kv.itemName(), "");
  EXPECT_FALSE(kv.nextItem());
  EXPECT_TRUE(kv.nextSection());
  EXPECT_STREQ(kv.itemValue(), "c");
  EXPECT_FALSE(kv.nextItem());
  EXPECT_STREQ(kv.itemValue(), "");  // past the last item: empty, never garbage
  EXPECT_FALSE(kv.nextSection());
  EXPECT_FALSE(kv.nextSection());
  EXPECT_STREQ(kv.sectionName(), "");
  EXPECT_EQ(kv.itemCount(), 0);
}

TEST(ToolkitConfig, MissingFileHasNoSectionsAndCloseOpenReReads) {
  TempDir dir;
  KeyValueHandling missing(dir.file("nothing.conf").c_str());
  EXPECT_EQ(missing.sectionCount(), 0);
  EXPECT_STREQ(missing.sectionName(), "");
  EXPECT_FALSE(missing.nextSection());
  KeyValueHandling empty((const char*)"");
  EXPECT_EQ(empty.sectionCount(), 0);

  dir.write("one.conf", "[a]\nx=1\n[b]\ny=2\n");
  dir.write("two.conf", "[c]\nz=3\n");
  KeyValueHandling kv(dir.file("one.conf").c_str());
  kv.nextSection();
  kv.Close();
  EXPECT_EQ(kv.sectionCount(), 0);
  EXPECT_TRUE(kv.Open(dir.file("two.conf").c_str()));
  EXPECT_EQ(walk(kv), "[c]{z=3}");  // from its first section
  EXPECT_FALSE(kv.Open(dir.file("nothing.conf").c_str()));
  EXPECT_EQ(kv.sectionCount(), 0);
}

TEST(ToolkitConfig, FileNamesIgnoreCaseThroughTheHostLayer) {
  TempDir dir;
  dir.write("conf/Receivers.conf", "[0]\nLogFile=x\n");
  KeyValueHandling kv((dir.path() + "\\CONF\\receivers.conf").c_str());
  EXPECT_EQ(walk(kv), "[0]{LogFile=x}");
}

}  // namespace
