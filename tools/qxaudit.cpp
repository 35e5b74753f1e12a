// qxaudit: checks the console's audit log.
//   qxaudit verify FILE   exit 0 when the hash chain of FILE is intact; else
//                         names the first line changed, removed before, or
//                         inserted, and exits 1 (2 when FILE cannot be read)
#include <cstdio>
#include <cstring>
#include <string>

#include "audit/audit_log.h"

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "verify") != 0) {
    fprintf(stderr, "usage: qxaudit verify FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[2], "rb");
  if (!f) {
    fprintf(stderr, "qxaudit: %s: %s\n", argv[2], strerror(errno));
    return 2;
  }
  std::string text;
  char buffer[1 << 16];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  const bool readError = ferror(f);
  fclose(f);
  if (readError) {
    fprintf(stderr, "qxaudit: %s: read error\n", argv[2]);
    return 2;
  }
  chain_verdict_t verdict = verifyAuditChain(text);
  if (verdict.intact) {
    printf("%s: %lld lines, chain intact\n", argv[2], verdict.lines);
    return 0;
  }
  printf("%s: %s\n", argv[2], verdict.problem.c_str());
  return 1;
}
