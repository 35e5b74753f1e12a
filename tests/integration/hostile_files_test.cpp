// hostile_files_test.cpp: files a hostile party may plant or hand in: a
// DICOM file of 10,000 nested sequences through every reader, queue jobs
// that name another program, links planted in the queue and the token
// store, and write targets in the directories no request may write into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <set>

#include "actions_fixture.h"
#include "html/page.h"

namespace actions_test {
namespace {

// --- A DICOM file written byte by byte (explicit VR little endian).

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

std::string element(uint16_t group, uint16_t elem, const char* vr, std::string value) {
  if (value.size() % 2) value += (std::string(vr) == "UI" ? '\0' : ' ');
  std::string out = le16(group) + le16(elem) + vr;
  if (std::string(vr) == "OB" || std::string(vr) == "SQ") return out + le16(0) + le32(static_cast<uint32_t>(value.size())) + value;
  return out + le16(static_cast<uint16_t>(value.size())) + value;
}

// A secondary capture object whose (0040,A730) sequences nest depth deep,
// each with undefined lengths, as a hostile file would.
std::string nestedFile(int depth) {
  const char* sopClass = "1.2.840.10008.5.1.4.1.1.7";
  std::string out(128, '\0');
  out += "DICM";
  out += element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
  out += element(0x0002, 0x0002, "UI", sopClass);
  out += element(0x0002, 0x0003, "UI", "1.2.826.0.1.3680043.9.7777.1.1");
  out += element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  out += element(0x0008, 0x0016, "UI", sopClass);
  out += element(0x0008, 0x0018, "UI", "1.2.826.0.1.3680043.9.7777.1.1");
  out += element(0x0008, 0x0060, "CS", "OT");
  out += element(0x0010, 0x0010, "PN", "DEEP^NEST");
  out += element(0x0010, 0x0020, "LO", "DEEP1");
  out += element(0x0020, 0x000D, "UI", "1.2.826.0.1.3680043.9.7777.2");
  out += element(0x0020, 0x000E, "UI", "1.2.826.0.1.3680043.9.7777.3");
  const std::string open = le16(0x0040) + le16(0xA730) + "SQ" + le16(0) + le32(0xFFFFFFFF) + le16(0xFFFE) +
                           le16(0xE000) + le32(0xFFFFFFFF);
  const std::string close = le16(0xFFFE) + le16(0xE00D) + le32(0) + le16(0xFFFE) + le16(0xE0DD) + le32(0);
  out.reserve(out.size() + static_cast<size_t>(depth) * (open.size() + close.size()));
  for (int i = 0; i < depth; ++i) out += open;
  for (int i = 0; i < depth; ++i) out += close;
  return out;
}

// Files whose names start with a dot (the console's temporary files) below
// a directory.
std::vector<std::string> hiddenFilesBelow(const std::string& root) {
  std::vector<std::string> found;
  if (!std::filesystem::exists(root)) return found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (!name.empty() && name[0] == '.' && name.find(".qxportal-index.sqlite") != 0) found.push_back(e.path());
  }
  return found;
}

using HostileFiles = ActionsArchive;

TEST_F(HostileFiles, DeeplyNestedFileIsNamedAndSkippedByEveryReader) {
  fx.dir().write("drives/d/qx archive/deep/deep.dcm", nestedFile(10000));
  fx.dir().write("drives/d/qx medium/deep.dcm", nestedFile(10000));
  ASSERT_EQ(runProgram({qxgen(), "--out", mediumHost() + "/more", "--patients", "1", "--studies", "1", "--series",
                        "1", "--images", "2", "--seed", "23"}),
            0);
  const std::string refusal = "its sequences nest deeper than 32 levels";

  std::string header = run("kv1=dcmhdr&kv2=" + urlEncode("d:\\qx archive\\deep\\deep.dcm"));
  EXPECT_NE(header.find("cannot be read as a DICOM file: " + refusal), std::string::npos) << header;
  EXPECT_NE(header.find("<FOOTER_HTML>"), std::string::npos);

  std::string idxgen = run("kv1=idxgen");
  EXPECT_NE(idxgen.find("File d:\\qx archive\\deep\\deep.dcm skipped: it cannot be read: " + refusal),
            std::string::npos)
      << idxgen;
  EXPECT_NE(idxgen.find("Write 4 records"), std::string::npos) << idxgen;
  EXPECT_NE(idxgen.find("<FOOTER_HTML>"), std::string::npos);

  // Changed since: read again by the re-creation of the indexes.
  fx.dir().write("drives/d/qx archive/deep/deep.dcm", nestedFile(10001));
  std::string idxgen2 = run("kv1=idxgen2");
  EXPECT_NE(idxgen2.find("File d:\\qx archive\\deep\\deep.dcm skipped: it cannot be read: " + refusal),
            std::string::npos)
      << idxgen2;
  EXPECT_NE(idxgen2.find("<FOOTER_HTML>"), std::string::npos);

  std::string medium = run("qryexcd=1&fs=" + urlEncode("d:\\qx medium"));
  EXPECT_NE(medium.find("File d:\\qx medium\\deep.dcm skipped: it cannot be read: " + refusal), std::string::npos)
      << medium;
  EXPECT_GE(countOf(medium, "<tr>"), 1u) << medium;  // the series of the other files
  EXPECT_NE(medium.find("<FOOTER_HTML>"), std::string::npos);

  for (const std::string& dir : {archiveHost(), mediumHost(), fx.root()})
    EXPECT_TRUE(hiddenFilesBelow(dir).empty()) << dir;
}

// Exports and the replace query's index go nowhere the gateway serves,
// reads as configuration, runs as jobs or keeps its own records in, however
// the path is spelled; and exports only below an export root.
TEST_F(HostileFiles, WriteTargetsInRefusedDirectories) {
  const std::string refusedDirs[] = {
      "d:\\HalvornRoot\\log\\x",  "D:\\HALVORNROOT\\LOG",        "d:\\HalvornRoot\\conf",
      "d:\\HalvornRoot\\Queue\\x", "d:\\HalvornRoot\\work\\tokens", "d:\\HalvornRoot\\FDB",
      "d:\\HalvornRoot\\FDB\\new", "c:\\xampp\\htdocs\\QX\\x",      "c:\\XAMPP\\HTDOCS",
  };
  std::filesystem::create_directories(fx.root() + "/log");
  std::filesystem::create_directories(fx.root() + "/Queue");
  std::filesystem::create_directories(fx.root() + "/work");
  std::set<std::string> before;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fx.dir().path())) before.insert(e.path());
  for (const std::string& dir : refusedDirs) {
    SCOPED_TRACE(dir);
    std::string exported = run("qryexdata=Export&cb0=on&export_path=" + urlEncode(dir));
    EXPECT_EQ(countOf(exported, "Field export_path refused: &#39;" + dir + "&#39; lies in "), 1u) << exported;
    EXPECT_EQ(exported.find("Copy "), std::string::npos);
    std::string replaced = run("qryexrep=1&directory=" + urlEncode(dir));
    EXPECT_EQ(countOf(replaced, "Field directory refused: &#39;" + dir + "&#39; lies in "), 1u) << replaced;
  }
  std::set<std::string> after;
  for (const auto& e : std::filesystem::recursive_directory_iterator(fx.dir().path())) after.insert(e.path());
  EXPECT_EQ(after, before);

  // With the default roots (the demo's d:\Export) only exports below it run.
  const std::map<std::string, std::string> defaults = {{"QX_EXPORT_ROOTS", ""}};
  std::string outside = run("qryexdata=Export&cb0=on&export_path=" + urlEncode("d:\\elsewhere"), "0", defaults);
  EXPECT_NE(outside.find("Field export_path refused: &#39;d:\\elsewhere&#39; is not below an export root (d:\\Export)"),
            std::string::npos)
      << outside;
  EXPECT_FALSE(fileExists(fx.drives() + "/d/elsewhere"));
  std::string inside = run("qryexdata=Export&cb0=on&export_path=" + urlEncode("d:\\export\\run1"), "0", defaults);
  EXPECT_EQ(countOf(inside, "Copy "), 3u) << inside;
}

// A token record planted as a link to another file: the claim neither
// follows it nor shows what it points to, and the next pruning removes it.
TEST_F(HostileFiles, PlantedTokenLinkIsNotFollowed) {
  const std::string token(32, 'a');
  const std::string secret = "SECRET-CONTENT-OF-ANOTHER-FILE\n";
  fx.dir().write("secret.txt", secret);
  fx.dir().write("drives/d/HalvornRoot/work/tokens/pruned", "");  // pruned just now
  const std::string record = fx.root() + "/work/tokens/t_" + token;
  ASSERT_EQ(symlink(fx.dir().file("secret.txt").c_str(), record.c_str()), 0);
  const std::string query = "qryexdata=Export&cb0=on&token=" + token + "&export_path=" + urlEncode("d:\\tok");
  std::string page = run(query);
  EXPECT_EQ(page.find("SECRET-CONTENT"), std::string::npos) << page;
  EXPECT_NE(page.find("Not run again: this Export already ran at an earlier time"), std::string::npos) << page;
  EXPECT_FALSE(fileExists(fx.drives() + "/d/tok"));

  // A minute later the store is pruned: the link goes, its target stays.
  struct timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (fx.root() + "/work/tokens/pruned").c_str(), old, 0), 0);
  page = run(query);
  EXPECT_EQ(page.find("SECRET-CONTENT"), std::string::npos) << page;
  struct stat st;
  EXPECT_NE(lstat(record.c_str(), &st) == 0 && S_ISLNK(st.st_mode), true);
  EXPECT_EQ(readFile(fx.dir().file("secret.txt")), secret);
}

// Queue jobs naming anything but a receiver's send program, and jobs that
// are no regular file of the queue, are kept and never run.
TEST(HostileQueueJobs, RetryRunsOnlyTheConfiguredSendProgram) {
  GatewayFixture gw;
  gw.writeMarkerTemplate();
  gw.writeConf("Receivers.conf", "[STORE1]\nSendCommand=storescu -aec QXQUEUE 127.0.0.1 9\n");
  const std::string marker = gw.dir().file("ran");
  const std::string queue = gw.root() + "/Queue/";
  gw.dir().write("linked-job", "storescu -aec QXQUEUE 127.0.0.1 9 SECRET-LINKED-CONTENT");
  struct Job {
    const char* name;
    std::string content;  // written as the job file
    const char* says;
  };
  const Job jobs[] = {
      {"02_CJ_1", "sh -c \"id > " + marker + "\"", "its program is not the SendCommand of any receiver"},
      {"02_CJ_2", "/bin/sh -c \"touch " + marker + "\"", "its program is not the SendCommand of any receiver"},
      {"02_CJ_3", "touch " + marker, "its program is not the SendCommand of any receiver"},
      {"02_CJ_4", "storescu2 " + marker, "its program is not the SendCommand of any receiver"},
      {"02_CJ_5", "\"\" touch " + marker, "its program is not the SendCommand of any receiver"},
      {"02_CJ_6", "", "its command line cannot be read"},  // a link, made below
      {"02_CJ_7", "", "its command line cannot be read"},  // a FIFO
      {"02_CJ_8", "", "its command line cannot be read"},  // a directory
  };
  for (const Job& job : jobs)
    if (!job.content.empty()) gw.dir().write("drives/d/HalvornRoot/Queue/" + std::string(job.name), job.content);
  ASSERT_EQ(symlink(gw.dir().file("linked-job").c_str(), (queue + "02_CJ_6").c_str()), 0);
  ASSERT_EQ(mkfifo((queue + "02_CJ_7").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((queue + "02_CJ_8").c_str(), 0700), 0);

  std::string list = gw.get("kv1=queue").body();
  EXPECT_EQ(list.find("SECRET-LINKED-CONTENT"), std::string::npos) << list;
  for (const Job& job : jobs) {
    std::string page = gw.post(std::string("kv1=queueretry&kv2=") + job.name).body();
    EXPECT_NE(page.find(std::string("Job ") + job.name + " kept: " + job.says), std::string::npos)
        << job.name << "\n" << page;
    EXPECT_EQ(page.find("SECRET-LINKED-CONTENT"), std::string::npos) << page;
    struct stat st;
    EXPECT_EQ(lstat((queue + job.name).c_str(), &st), 0) << job.name << " was removed";
  }
  EXPECT_FALSE(fileExists(marker));
  EXPECT_TRUE(fileExists(gw.dir().file("linked-job")));
}

}  // namespace
}  // namespace actions_test
