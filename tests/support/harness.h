// harness.h: running the real qxportal binary as a web server would, and
// fixture installations in temporary directories.
#pragma once
#include <map>
#include <string>
#include <vector>

struct CgiResult {
  std::string output;  // everything the program wrote to standard output
  int exitStatus = -1; // 0..255 (-1 from the program shows as 255)
  std::string header() const;  // up to and including the blank line
  std::string body() const;    // after the header
};

// Runs QX_BINARY with exactly env (plus PATH) and stdinData on standard input.
CgiResult runCgi(const std::map<std::string, std::string>& env, const std::string& stdinData = "");

// Convenience: a GET request with the query string.
CgiResult runGet(const std::string& queryString, std::map<std::string, std::string> env = {});

// A temporary directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  void write(const std::string& relative, const std::string& content) const;  // makes parent directories
 private:
  std::string path_;
};

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
std::vector<std::string> listDirectory(const std::string& path);  // names, sorted
