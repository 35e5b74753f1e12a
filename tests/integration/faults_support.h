// faults_support.h: what the fault tests share: qxgen, a file-size limit
// for the CGI child (a full disk), and the check that a page ended whole.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

extern char** environ;

namespace faults {

using ::runQxgen;

// Runs request() with every file of the CGI child limited to `bytes`: a
// write past the limit fails with EFBIG, as a full disk fails with ENOSPC.
// The limit and the ignored SIGXFSZ are inherited through the process
// start; this process gets its own settings back afterwards.
inline CgiResult withFileSizeLimit(rlim_t bytes, const std::function<CgiResult()>& request) {
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit limited = {bytes, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &limited);
  CgiResult r = request();
  setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &previous, nullptr);
  return r;
}

// Whether this process can read a directory whose mode is 000 (root can).
inline bool permissionsBindUs(const std::string& scratch) {
  std::string probe = scratch + "/permission-probe";
  mkdir(probe.c_str(), 0000);
  int fd = open(probe.c_str(), O_RDONLY | O_DIRECTORY);
  bool blocked = fd < 0;
  if (fd >= 0) close(fd);
  rmdir(probe.c_str());
  return blocked;
}

// The request ended with its whole page: status 1 and the marker template's
// foot as the last line.
inline void expectWholePage(const CgiResult& r, const std::string& what) {
  EXPECT_EQ(r.exitStatus, 1) << what;
  const std::string foot = "<FOOTER_HTML>\n";
  std::string body = r.body();
  EXPECT_TRUE(body.size() >= foot.size() && body.compare(body.size() - foot.size(), foot.size(), foot) == 0)
      << what << ": page does not end with its foot:\n" << body;
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace faults
