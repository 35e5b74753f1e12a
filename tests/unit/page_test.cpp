// page_test.cpp: the page writer's escaping and link building.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "html/page.h"

namespace {

std::string formatted(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// data and size are final only after fclose, so the string is built after closing.
std::string formatted(const char* fmt, ...) {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  va_list args;
  va_start(args, fmt);
  vpagef(f, fmt, args);
  va_end(args);
  fclose(f);
  std::string out(data, size);
  free(data);
  return out;
}

TEST(PageWriter, EscapesEveryTextArgumentButNotTheFormat) {
  EXPECT_EQ(formatted("<b>%s</b>", "a&b<c>\"d'"), "<b>a&amp;b&lt;c&gt;&quot;d&#39;</b>");
  EXPECT_EQ(formatted("%d - %s, %04x %5.2f%%", 7, "x", 0x10, 1.5), "7 - x, 0010  1.50%");
  // Width is counted on the raw argument, so "<" in a width of three gets two spaces before its
  // four-character escape.
  EXPECT_EQ(formatted("[%-4s|%3s]", "ab", "<"), "[ab  |  &lt;]");
  EXPECT_EQ(formatted("%s", ""), "");
}

TEST(PageWriter, BuildsProgramLinksWithEncodedValues) {
  EXPECT_EQ(programLink({{"kv1", "dbim"}, {"kv2", "1.2.3"}, {"kv3", "db_1"}}),
            "qxportal.exe?kv1=dbim&kv2=1.2.3&kv3=db_1");
  // Space, &, = and / are percent-encoded, as is each byte of the non-ASCII letter, while dots and
  // underscores pass unchanged.
  EXPECT_EQ(programLink({{"kv2", "a b&c=d/é"}}), "qxportal.exe?kv2=a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
