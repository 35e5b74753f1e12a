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

// The same with another build of the program (QX_FULL_BINARY, say).
CgiResult runCgiProgram(const std::string& program, const std::map<std::string, std::string>& env,
                        const std::string& stdinData = "");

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

// A fixture installation: drive letters c and d under one QX_DRIVES folder,
// the gateway root d:\HalvornRoot (host: <drives>/d/HalvornRoot) with its
// conf folder, the index root d:\HalvornRoot\FDB and the web root
// c:\xampp\htdocs with both image caches. env() gives the CGI environment
// (QX_DRIVES, PATH with install/bin first, TCP_NODELAY=1, QX_ECHO naming the
// build's qxecho for CheckSCP.bat).
class GatewayFixture {
 public:
  GatewayFixture();
  const TempDir& dir() const { return dir_; }
  std::string drives() const { return dir_.path() + "/drives"; }
  std::string root() const { return drives() + "/d/HalvornRoot"; }   // host path
  std::string conf(const std::string& name) const { return root() + "/conf/" + name; }
  std::string webRoot() const { return drives() + "/c/xampp/htdocs"; }
  // Writes <root>/conf/<name>.
  void writeConf(const std::string& name, const std::string& content) const;
  // A template whose every section NAME is the marker line "<NAME>\n"; rows
  // with placeholders are given in extra (section name -> text).
  void writeMarkerTemplate(const std::map<std::string, std::string>& extra = {}) const;
  // Installs the real template of install/gateway/conf.
  void installRealTemplate() const;
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const;
  CgiResult get(const std::string& query, std::map<std::string, std::string> extra = {}) const;
  CgiResult post(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded",
                 std::map<std::string, std::string> extra = {}) const;

 private:
  TempDir dir_;
};

// Every section name the console's template holds.
const std::vector<std::string>& allTemplateSections();

// Puts the loopback preload library into this process's LD_PRELOAD, so that
// every DICOM server a test starts from now on (directly, or through the
// console's server start) listens on 127.0.0.1 only. GatewayFixture::env()
// hands LD_PRELOAD on to the CGI.
void keepServersOnLoopback();

// Runs a program (looked up on PATH) with standard input on /dev/null; its
// standard output goes to *output when given, else is discarded. Standard
// error joins the output when withErrors is set, else goes to /dev/null.
// Returns the exit status, or -1 when it could not run.
int runProgram(const std::vector<std::string>& args, std::string* output = nullptr, bool withErrors = false);

// page without the hidden progress markers of long work
// (<span class="progress" ... hidden></span> lines): for comparing the lines
// an operator reads.
std::string withoutProgressMarkers(std::string page);

// Runs the build's data generator qxgen with args; true when it succeeded.
bool runQxgen(const std::vector<std::string>& args);

// A port on 127.0.0.1 that was free a moment ago, or -1.
int freeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool acceptsOnLoopback(int port);

// A socket on 127.0.0.1 that listens but never accepts: connections complete
// in the kernel and then nothing answers, like a hung partner. Closed at
// destruction; port() is 0 when it could not listen.
class HungListener {
 public:
  HungListener();
  ~HungListener();
  HungListener(const HungListener&) = delete;
  HungListener& operator=(const HungListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// DCMTK's storescp started by the test on 127.0.0.1 (see
// keepServersOnLoopback), writing what it receives into outDir; port 0 picks
// a free one. The constructor waits until it accepts. Stopped by its own
// process id only, at stop() or destruction.
class StoreScp {
 public:
  StoreScp(const std::string& aet, const std::string& outDir, int port = 0,
           const std::vector<std::string>& extraArgs = {});
  ~StoreScp() { stop(); }
  StoreScp(const StoreScp&) = delete;
  StoreScp& operator=(const StoreScp&) = delete;
  void stop();
  int port() const { return port_; }
  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && acceptsOnLoopback(port_); }

 private:
  int port_;
  int pid_ = -1;
};

// The shading text a shaded table row carries in place of "$color$".
inline const std::string kShade = " bgColor=#e8f3ff";

// The text of body between the first head and the next foot after it, or
// "<<no frame>>" followed by the whole body when either is missing.
std::string inner(const std::string& body, const std::string& head, const std::string& foot);

// The home page as an operator's browser shows it once every check has
// ended: each status fill (<template class="status-fill" data-table="T"
// data-row="N">row</template>, written as its check ends) replaces row N of
// table T (the "destinations" or "receivers" table, each row one line), and
// the lines written just before a fill (the check's messages) go before its
// row. Fills follow the section marker "<RESOURCES>\n" of a marker template.
std::string settleStatusFills(const std::string& body);

// How often what occurs in text, occurrences not overlapping.
size_t countOf(const std::string& text, const std::string& what);

// The record numbers of a result list's check boxes ("cb<n>"), in page order.
std::vector<int> checkBoxNumbers(const std::string& page);
