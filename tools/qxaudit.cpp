// qxaudit: checks the console's audit log.
//   qxaudit verify FILE...  exit 0 when the hash chain of the files is
//                           intact; else names the first line changed,
//                           removed before, or inserted (and the file that
//                           holds it), and exits 1 (2 when a FILE cannot be
//                           read). Several files are the files of a rotated
//                           log, oldest first: audit.log.<number>..., then
//                           audit.log.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audit/audit_log.h"

namespace {

bool readWhole(const char* name, std::string& text) {
  FILE* f = fopen(name, "rb");
  if (!f) {
    fprintf(stderr, "qxaudit: %s: %s\n", name, strerror(errno));
    return false;
  }
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  const bool readError = ferror(f);
  fclose(f);
  if (readError) fprintf(stderr, "qxaudit: %s: read error\n", name);
  return !readError;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || strcmp(argv[1], "verify") != 0) {
    fprintf(stderr, "usage: qxaudit verify FILE...   (the files of a rotated log oldest first)\n");
    return 2;
  }
  std::vector<audit_log_part_t> parts;
  for (int i = 2; i < argc; ++i) {
    parts.push_back({argv[i], {}});
    if (!readWhole(argv[i], parts.back().text)) return 2;
  }
  if (parts.size() == 1) {
    chain_verdict_t verdict = verifyAuditChain(parts[0].text);
    if (verdict.intact) {
      printf("%s: %lld lines, chain intact\n", argv[2], verdict.lines);
      return 0;
    }
    printf("%s: %s\n", argv[2], verdict.problem.c_str());
    return 1;
  }
  chain_verdict_t verdict = verifyAuditChainFiles(parts);
  if (verdict.intact) {
    printf("%zu files: %lld lines, chain intact\n", parts.size(), verdict.lines);
    return 0;
  }
  printf("%s\n", verdict.problem.c_str());
  return 1;
}
