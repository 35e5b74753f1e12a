// harness.cpp: runs the real binary; temporary fixture directories.
#include "harness.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

// Returns the header up to and including the "\r\n\r\n" that ends it, or an empty string when the
// output has no such separator.
std::string CgiResult::header() const {
  size_t end = output.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : output.substr(0, end + 4);
}

// Returns everything after the separator. Output without a separator counts as all body, so a
// program that printed no header still shows its text here.
std::string CgiResult::body() const {
  size_t end = output.find("\r\n\r\n");
  return end == std::string::npos ? output : output.substr(end + 4);
}

CgiResult runCgi(const std::map<std::string, std::string>& env, const std::string& stdinData) {
  return runCgiProgram(QX_BINARY, env, stdinData);
}

// The child gets exactly env, plus PATH taken from this process when env has none (falling back to
// /usr/bin:/bin). Its standard input and output are pipes, and standard error is inherited. A
// signal death is reported as 128 + signal, so SIGKILL (9) gives 137.
CgiResult runCgiProgram(const std::string& program, const std::map<std::string, std::string>& env,
                        const std::string& stdinData) {
  std::vector<std::string> envStrings;
  if (env.find("PATH") == env.end()) {
    const char* path = getenv("PATH");
    envStrings.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp points into envStrings, so envStrings must not change until posix_spawn has copied the
  // environment.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not hold the write end of its own input pipe, or its standard input would never
  // reach end of file.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
    throw std::runtime_error("spawn qxportal");
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends of the pipes. Closing out[1] here is what lets the read loop
  // below see end of file once the child exits.
  close(in[0]);
  close(out[1]);
  // Input is written on its own thread while this thread reads the output. Otherwise a child that
  // writes a lot before reading its input could block both sides once the pipe buffers fill.
  std::thread writer([fd = in[1], &stdinData] {
    size_t done = 0;
    while (done < stdinData.size()) {
      ssize_t n = write(fd, stdinData.data() + done, stdinData.size() - done);
      // A failed or zero write, for example when the child has closed its input, stops feeding
      // instead of retrying.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Closing the write end gives the child end of file on its standard input.
    close(fd);
  });
  CgiResult result;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(out[0]);
  writer.join();
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Uses only the given env, without GatewayFixture's variables, so no QX_DRIVES or install PATH is
// set unless the caller passes them.
CgiResult runGet(const std::string& queryString, std::map<std::string, std::string> env) {
  env["REQUEST_METHOD"] = "GET";
  env["QUERY_STRING"] = queryString;
  return runCgi(env);
}

// TMPDIR is used when it is set and not empty. mkdtemp replaces the XXXXXX in place, so it needs a
// writable buffer ending in a zero byte.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxtest-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
  path_ = buf.data();
}

// Removal errors are ignored so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Creates any missing directories on the way and truncates an existing file.
void TempDir::write(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Also true for directories, because the test is only whether stat succeeds.
bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A directory that cannot be opened gives an empty list. "." and ".." are left out, and names are
// sorted by byte value.
std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// dir_ is already constructed at this point, so every path below lies inside its fresh temporary
// directory.
GatewayFixture::GatewayFixture() {
  std::filesystem::create_directories(root() + "/conf");
  std::filesystem::create_directories(root() + "/FDB");
  std::filesystem::create_directories(root() + "/log");
  std::filesystem::create_directories(webRoot() + "/QX/ImageCache");
  std::filesystem::create_directories(webRoot() + "/Quorin/ImageCache");
  std::filesystem::create_directories(drives() + "/c/temp");
}

void GatewayFixture::writeConf(const std::string& name, const std::string& content) const {
  dir_.write("drives/d/HalvornRoot/conf/" + name, content);
}

// The list is built once, on first use; the order here is the order of the sections in
// writeMarkerTemplate's output.
const std::vector<std::string>& allTemplateSections() {
  static const std::vector<std::string> names = {
      "HEADER_HTML_TOP", "NEW", "AETS", "DESTINATIONS", "DATABASE_LOCATIONS", "QR", "RECEIVERS", "ACTIVITIES",
      "RESOURCES", "FOOTER_HTML", "HEADER_HTML", "RULES", "TESTCENTER", "TESTCENTER_FINI", "QRHEADER", "QR_ADD",
      "DB", "DB_FINI", "TABLE_HEADER", "TABLE_CELL", "TABLE_FOOTER", "TABLE_AET_HEADER", "TABLE_AET",
      "TABLE_DESTINATION_HEADER", "TABLE_DESTINATION", "TABLE_RECEIVER_HEADER", "TABLE_RECEIVER",
      "TABLE_DBLOC_HEADER", "TABLE_DBLOC", "TABLE_DB_HEADER", "TABLE_DB", "TABLE_QR_HEADER", "TABLE_QR",
      "QUERY_FORM", "QUERY_FORM_FS", "QUERY_FORM_FS_END", "QUERY_FORM_END", "QUERY_FORM_ATT",
      "QUERY_ATT_FORM_END", "QUERY_FORM_CD", "QUERY_FORM_CD_END", "QUERY_FORM_REPLACE", "DB_LISTVIEW_HEADER",
      "DB_LISTVIEW_HEADER_CD", "QRY", "QRY_SEND_OPTIONS", "QRY_SEND_END", "QRY_BUTTONS", "QRY_BUTTONS_CD",
      "QUERY_REP_FORM_END", "DUMP_HEADER", "DB_LIST", "RESTORE_HEADER", "RESTORE_FOOTER", "TABLE_TC_HEADER",
      "TABLE_TC", "TESTCENTER_SELECTION", "TESTCENTER_SELECTION_CHECKBOX", "DB_TREE_HEADER", "DB_TREE_BUTTONS"};
  return names;
}

// Writes every known section in order, either as its marker line or as the text given in extra.
// Extra text is used as given, so it must end with its own newline. Names in extra that are not
// known sections are added at the end, in the map's key order.
void GatewayFixture::writeMarkerTemplate(const std::map<std::string, std::string>& extra) const {
  std::string text;
  for (const auto& name : allTemplateSections()) {
    text += "[[" + name + "]]\n";
    auto it = extra.find(name);
    text += it != extra.end() ? it->second : "<" + name + ">\n";
  }
  for (const auto& [name, content] : extra) {
    if (std::find(allTemplateSections().begin(), allTemplateSections().end(), name) == allTemplateSections().end())
      text += "[[" + name + "]]\n" + content;
  }
  writeConf("doc_templates_qx.conf", text);
}

void GatewayFixture::installRealTemplate() const {
  writeConf("doc_templates_qx.conf",
            readFile(std::string(QX_SOURCE_DIR) + "/install/gateway/conf/doc_templates_qx.conf"));
}

// install/bin comes before the inherited PATH. LD_PRELOAD is passed on when set, and extra
// overrides any of these defaults, PATH included.
std::map<std::string, std::string> GatewayFixture::env(std::map<std::string, std::string> extra) const {
  const char* path = getenv("PATH");
  std::map<std::string, std::string> e = {
      {"QX_DRIVES", drives()},
      {"PATH", std::string(QX_SOURCE_DIR) + "/install/bin:" + (path ? path : "/usr/bin:/bin")},
      {"TCP_NODELAY", "1"},
      // The installation's CheckSCP.bat checks partners with the build's qxecho.
      {"QX_ECHO", QX_ECHO_PROGRAM},
      // Tests export into directories of their own on any drive; the
      // directories no export may reach are refused whatever the roots.
      {"QX_EXPORT_ROOTS", "c:\\;d:\\;e:\\"},
  };
  if (const char* preload = getenv("LD_PRELOAD")) e["LD_PRELOAD"] = preload;
  for (auto& [k, v] : extra) e[k] = v;
  return e;
}

// REQUEST_METHOD and QUERY_STRING are set after extra is merged, so extra cannot override them.
CgiResult GatewayFixture::get(const std::string& query, std::map<std::string, std::string> extra) const {
  auto e = env(std::move(extra));
  e["REQUEST_METHOD"] = "GET";
  e["QUERY_STRING"] = query;
  return runCgi(e);
}

// CONTENT_LENGTH is the byte size of body, which runCgi then writes to the program's standard
// input.
CgiResult GatewayFixture::post(const std::string& body, const std::string& contentType,
                               std::map<std::string, std::string> extra) const {
  auto e = env(std::move(extra));
  e["REQUEST_METHOD"] = "POST";
  e["CONTENT_TYPE"] = contentType;
  e["CONTENT_LENGTH"] = std::to_string(body.size());
  return runCgi(e, body);
}

// Puts the preload first and keeps any existing entries after a colon. It does nothing when the
// preload path already appears in the variable. setenv changes environ, which runProgram and
// StoreScp hand to their children and env() copies.
void keepServersOnLoopback() {
  const char* current = getenv("LD_PRELOAD");
  std::string preload = QX_LOOPBACK_PRELOAD;
  if (current && *current) {
    if (std::string(current).find(preload) != std::string::npos) return;
    preload += std::string(":") + current;
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);
}

// posix_spawnp looks the program up on PATH and passes on this process's environ. The pipe is
// always read to its end, even when output is null, so the child never blocks on a full pipe. If
// spawning failed, the write end is already closed and the read loop ends at once.
int runProgram(const std::vector<std::string>& args, std::string* output, bool withErrors) {
  if (args.empty()) return -1;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  if (withErrors)
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  std::string collected;
  char buf[8192];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) {
    if (output) collected.append(buf, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  // On a failed spawn the function returns before waitpid, and *output is left untouched.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = collected;
  // A child killed by a signal returns -1 here, unlike runCgiProgram's 128 + signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool runQxgen(const std::vector<std::string>& args) {
  std::vector<std::string> all{std::string(QX_BUILD_DIR) + "/qxgen"};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(all) == 0;
}

// Binding to port 0 lets the kernel choose a port, and getsockname reads which one. Closing the
// socket releases the port, so another process may take it before the caller uses it. Returns -1
// on any failure.
int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// A blocking connect: a refusal, or any other failure, gives false.
bool acceptsOnLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The backlog of 8 lets the kernel finish that many handshakes with no accept. On any failure
// port_ stays 0, and a socket already opened is still closed by the destructor.
HungListener::HungListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;
  port_ = ntohs(address.sin_port);
}

HungListener::~HungListener() {
  if (fd_ >= 0) close(fd_);
}

// The port is chosen before the spawn and passed as the last argument, after any extraArgs. All
// three standard streams go to /dev/null.
StoreScp::StoreScp(const std::string& aet, const std::string& outDir, int port,
                   const std::vector<std::string>& extraArgs)
    : port_(port > 0 ? port : freeLoopbackPort()) {
  std::vector<std::string> args = {"storescp", "-aet", aet, "-od", outDir};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back(std::to_string(port_));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "storescp", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // Waits for at most 200 × 25 ms = 5 s and skips the wait when the spawn failed. The constructor
  // returns either way, so callers check running().
  for (int i = 0; i < 200 && pid_ > 0 && !acceptsOnLoopback(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

// Sends SIGTERM and then reaps the child. Setting pid_ to -1 makes a second call, such as the
// destructor's after stop(), do nothing.
void StoreScp::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// The search for foot starts where head was found. For example, body "a<X>mid</X>b" with head
// "<X>" and foot "</X>" gives "mid".
std::string inner(const std::string& body, const std::string& head, const std::string& foot) {
  size_t start = body.find(head);
  size_t end = body.find(foot, start == std::string::npos ? 0 : start);
  if (start == std::string::npos || end == std::string::npos) return "<<no frame>>" + body;
  return body.substr(start + head.size(), end - start - head.size());
}

// The fills and the lines between them are cut out of the page. The cut runs from just after the
// last "<RESOURCES>\n" before the first fill (or from the first fill when there is none) to the
// end of the last complete fill. Each fill's text is the lines since the previous fill plus its
// row. A fill with no closing tag ends the scan, and it stays in the page with everything after
// it.
std::string settleStatusFills(const std::string& body) {
  const std::string open = "<template class=\"status-fill\" data-table=\"", close = "</template>\n";
  struct Fill {
    std::string table;
    size_t row;
    std::string text;  // the check's messages and the row
  };
  std::vector<Fill> fills;
  std::string rest = body;
  size_t first = rest.find(open);
  if (first == std::string::npos) return body;
  size_t resources = rest.rfind("<RESOURCES>\n", first);
  size_t segment = resources == std::string::npos ? first : resources + strlen("<RESOURCES>\n");
  size_t end = segment;
  for (size_t at = rest.find(open, segment); at != std::string::npos; at = rest.find(open, end)) {
    size_t tableEnd = rest.find('"', at + open.size());
    size_t rowAt = rest.find("data-row=\"", tableEnd) + strlen("data-row=\"");
    size_t content = rest.find('>', rowAt) + 1;
    size_t stop = rest.find(close, content);
    if (stop == std::string::npos) break;
    fills.push_back({rest.substr(at + open.size(), tableEnd - at - open.size()),
                     static_cast<size_t>(atoi(rest.c_str() + rowAt)),
                     rest.substr(end, at - end) + rest.substr(content, stop - content)});
    end = stop + close.size();
  }
  std::string settled = rest.substr(0, segment) + rest.substr(end);
  for (const Fill& fill : fills) {
    // Any table name other than "receivers" is placed in the destinations table.
    const char* head = fill.table == "receivers" ? "<TABLE_RECEIVER_HEADER>\n" : "<TABLE_DESTINATION_HEADER>\n";
    size_t line = settled.find(head);
    if (line == std::string::npos) continue;
    line += strlen(head);
    // Row N is found by stepping N newline-ended lines past the header line, in the page as
    // settled so far. Row 0 is the line right after the header.
    for (size_t r = 0; r < fill.row; ++r) line = settled.find('\n', line) + 1;
    size_t lineEnd = settled.find('\n', line) + 1;
    settled.replace(line, lineEnd - line, fill.text);
  }
  return settled;
}

// Returns the digits right after "cb" at each checkbox row start. The next search begins one
// character later.
std::vector<int> checkBoxNumbers(const std::string& page) {
  std::vector<int> numbers;
  const std::string mark = "<tr><td><input type=\"checkbox\" id=\"cb";
  for (size_t pos = page.find(mark); pos != std::string::npos; pos = page.find(mark, pos + 1))
    numbers.push_back(atoi(page.c_str() + pos + mark.size()));
  return numbers;
}

// Each search resumes after the whole match, so "aaaa" holds "aa" twice, not three times.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// Each marker is erased through its closing " hidden></span>\n", and the search resumes at the
// same spot. A marker with no ending stops the loop and stays in the page with the rest.
std::string withoutProgressMarkers(std::string page) {
  const std::string start = "<span class=\"progress\" ", end = " hidden></span>\n";
  for (size_t at = page.find(start); at != std::string::npos; at = page.find(start, at)) {
    size_t stop = page.find(end, at);
    if (stop == std::string::npos) break;
    page.erase(at, stop + end.size() - at);
  }
  return page;
}
