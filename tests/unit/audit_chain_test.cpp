// audit_chain_test.cpp: SHA-256, the audit log's frames and hash chain, and
// how a changed, removed or inserted line is named.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_log.h"
#include "audit/sha256.h"

namespace {

TEST(AuditSha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 55, 56 and 64 bytes: the padding's edge cases (one block or two).
  EXPECT_EQ(sha256Hex(std::string(55, 'a')), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(sha256Hex(std::string(56, 'a')), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A log of n lines chained as the writer chains them.
std::vector<std::string> chainedLines(int n) {
  std::vector<std::string> lines;
  std::string prev(64, '0');
  for (int i = 1; i <= n; ++i) {
    std::string line = frameLine("2026-12-14T10:00:00.000000Z", "host", 100 + i, i, prev,
                                 "<?xml version=\"1.0\"?><AuditMessage><EventID n=\"" + std::to_string(i) +
                                     "\"/></AuditMessage>");
    prev = sha256Hex(line);
    lines.push_back(line);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

TEST(AuditChain, FrameCarriesItsChainRecord) {
  std::vector<std::string> lines = chainedLines(2);
  EXPECT_EQ(lines[0].rfind("<85>1 2026-12-14T10:00:00.000000Z host qxportal 101 IHE+RFC-3881 [qxchain@32473 seq=\"1\" "
                           "prev=\"" + std::string(64, '0') + "\" hash=\"", 0),
            0u)
      << lines[0];
  chain_record_t r;
  ASSERT_TRUE(parseChainRecord(lines[1], r));
  EXPECT_EQ(r.seq, 2);
  EXPECT_EQ(r.prev, sha256Hex(lines[0]));
  EXPECT_EQ(r.hash, chainHashOf(lines[1]));
  EXPECT_EQ(frameMessage(lines[1]), "<?xml version=\"1.0\"?><AuditMessage><EventID n=\"2\"/></AuditMessage>");
  EXPECT_EQ(frameTimestamp(lines[1]), "2026-12-14T10:00:00.000000Z");
  // A line end inside a message never splits the record.
  std::string framed = frameLine("t", "h", 1, 1, std::string(64, '0'), "a\nb\rc");
  EXPECT_EQ(framed.find('\n'), std::string::npos);
}

TEST(AuditChain, IntactLogVerifies) {
  chain_verdict_t v = verifyAuditChain(joined(chainedLines(9)));
  EXPECT_TRUE(v.intact) << v.problem;
  EXPECT_EQ(v.lines, 9);
  EXPECT_TRUE(verifyAuditChain("").intact);
}

struct Tampering {
  const char* what;
  std::function<void(std::vector<std::string>&)> change;
  long long line;
  const char* problem;
};

TEST(AuditChain, FirstChangedRemovedOrInsertedLineIsNamed) {
  const std::vector<Tampering> cases = {
      {"one byte of a message", [](auto& l) { l[4][l[4].size() - 20] ^= 1; }, 5, "changed"},
      {"one byte of a chain record", [](auto& l) { l[4][l[4].find("prev=\"") + 10] = 'x'; }, 5, "changed"},
      {"the first line", [](auto& l) { l[0][3] = '6'; }, 1, "changed"},
      {"the last line", [](auto& l) { l[8][l[8].size() - 3] = 'X'; }, 9, "changed"},
      {"a line removed", [](auto& l) { l.erase(l.begin() + 3); }, 4, "1 line removed before it (record 4)"},
      {"three lines removed", [](auto& l) { l.erase(l.begin() + 3, l.begin() + 6); }, 4,
       "3 lines removed before it (record 4 to 6)"},
      {"the first line removed", [](auto& l) { l.erase(l.begin()); }, 1, "1 line removed before it (record 1)"},
      {"a forged line inserted", [](auto& l) {
         // Well formed and chained to the line before it.
         l.insert(l.begin() + 5, frameLine("t", "h", 1, 6, sha256Hex(l[4]), "<AuditMessage/>"));
       }, 6, "inserted"},
      {"a copy of a line inserted", [](auto& l) { l.insert(l.begin() + 5, l[2]); }, 6, "inserted"},
      {"a foreign line inserted", [](auto& l) { l.insert(l.begin() + 2, "hello"); }, 3, "no chain record"},
      {"two lines swapped", [](auto& l) { std::swap(l[5], l[6]); }, 6, ""},
  };
  for (const Tampering& t : cases) {
    std::vector<std::string> lines = chainedLines(9);
    t.change(lines);
    chain_verdict_t v = verifyAuditChain(joined(lines));
    EXPECT_FALSE(v.intact) << t.what;
    EXPECT_EQ(v.badLine, t.line) << t.what << ": " << v.problem;
    EXPECT_NE(v.problem.find(t.problem), std::string::npos) << t.what << ": " << v.problem;
    EXPECT_EQ(v.problem.rfind("line " + std::to_string(t.line) + ": ", 0), 0u) << v.problem;
  }
}

TEST(AuditChain, AnUnfinishedLastLineIsNamed) {
  std::string text = joined(chainedLines(3));
  text.pop_back();
  chain_verdict_t v = verifyAuditChain(text);
  EXPECT_FALSE(v.intact);
  EXPECT_EQ(v.badLine, 3);
}

// Rotation: records written by writers opened before and after each
// rotation end up in one chain across the files, no file past the limit
// (but for a record larger than it), and a missing file is named.
TEST(AuditChain, RotationKeepsOneChainAcrossFiles) {
  char dirTemplate[] = "/tmp/qx-audit-rotate-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate, log = dir + "/audit.log";
  setenv("QX_AUDIT_ROTATE_BYTES", "1500", 1);
  const std::string message = "<?xml version=\"1.0\"?><AuditMessage>" + std::string(500, 'x') + "</AuditMessage>";
  std::string why;
  AuditLogFile early;  // opened before every rotation, written last
  ASSERT_TRUE(early.open(log, why)) << why;
  for (int i = 0; i < 12; ++i) {
    AuditLogFile writer;
    ASSERT_TRUE(writer.open(log, why) && writer.append(message, why)) << why;
  }
  ASSERT_TRUE(early.append(message, why)) << why;
  unsetenv("QX_AUDIT_ROTATE_BYTES");

  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  // Oldest first: the rotated files by number, the log itself last.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return (a == "audit.log" ? "~" : a) < (b == "audit.log" ? "~" : b);
  });
  for (size_t i = 0; i + 1 < names.size(); ++i)
    EXPECT_EQ(names[i].find_first_not_of("0123456789", 10), std::string::npos) << names[i];
  ASSERT_GE(names.size(), 4u);
  std::vector<audit_log_part_t> parts;
  for (const std::string& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    parts.push_back({name, text.str()});
    EXPECT_LE(parts.back().text.size(), 1500u) << name;
    EXPECT_EQ(name.find(".new."), std::string::npos) << name;
  }
  chain_verdict_t v = verifyAuditChainFiles(parts);
  EXPECT_TRUE(v.intact) << v.problem;
  EXPECT_EQ(v.lines, 13);
  // The log alone goes on from a file before it.
  EXPECT_FALSE(verifyAuditChain(parts.back().text).intact);
  EXPECT_TRUE(verifyAuditChain(parts.back().text, true).intact);
  // A rotated file left out: the gap is named at the file after it.
  std::vector<audit_log_part_t> gap = parts;
  gap.erase(gap.begin() + 1);
  v = verifyAuditChainFiles(gap);
  EXPECT_FALSE(v.intact);
  EXPECT_EQ(v.badFile, parts[2].name);
  EXPECT_EQ(v.problem.rfind(parts[2].name + ": line 1: ", 0), 0u) << v.problem;
  EXPECT_NE(v.problem.find("removed before it"), std::string::npos) << v.problem;
  EXPECT_NE(v.problem.find("a rotated file before " + parts[2].name + " is missing"), std::string::npos) << v.problem;
  // A changed byte in a rotated file: that file and its line.
  std::vector<audit_log_part_t> changed = parts;
  changed[1].text[changed[1].text.find('x')] = 'y';
  v = verifyAuditChainFiles(changed);
  EXPECT_FALSE(v.intact);
  EXPECT_EQ(v.problem.rfind(parts[1].name + ": line 1: changed", 0), 0u) << v.problem;
  for (const std::string& name : names) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace
