// actions_copy_mode_test.cpp: an export copy is read and written by the
// gateway's group whatever the umask of the web server that started us.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "actions/actions.h"
#include "harness.h"

namespace {

TEST(ActionsCopyMode, CopiesGet0660UnderEveryUmask) {
  TempDir dir;
  dir.write("src.bin", std::string(1000, 'm'));
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    std::string target = dir.file("copy-" + std::to_string(mask) + ".bin");
    mode_t old = umask(mask);
    FILE* page = tmpfile();
    bool copied = copyFile(page, dir.file("src.bin").c_str(), target.c_str());
    fclose(page);
    umask(old);
    ASSERT_TRUE(copied);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
  }
}

}  // namespace
