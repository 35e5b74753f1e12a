// hand_over.cpp: the front program hands DICOM requests to the full program.
#include "front/hand_over.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/request.h"
#include "host/files.h"
#include "html/page.h"
#include "pages/dispatch.h"
#include "pages/makedoc.h"

extern char** environ;

namespace {

const char* const FULL_PROGRAM_NAME = "qxportal-dicom";

// The request body, kept in an anonymous file so that the full program can
// read it as its standard input: -1 when there is none.
int keptBody = -1;

std::string fullProgramPath() {
  const char* configured = getenv("QX_DICOM_PROGRAM");
  if (configured && *configured) return configured;
  std::string dir = runningProgramDirectory();
  std::string beside = dir + "/" + FULL_PROGRAM_NAME;
  if (access(beside.c_str(), X_OK) == 0) return beside;
  std::string above = dir + "/../" + FULL_PROGRAM_NAME;
#ifdef QX_INSTALLED_FULL_PROGRAM
  // Installed on a host: the front in the web server's CGI folder, the full
  // program among the private programs.
  if (access(above.c_str(), X_OK) != 0 && access(QX_INSTALLED_FULL_PROGRAM, X_OK) == 0)
    return QX_INSTALLED_FULL_PROGRAM;
#endif
  return above;
}

// Replaces this process with the full program: same environment, same
// standard input (the kept body rewound, or the unread request). Returns
// only when the program cannot be started; the page then says so.
[[noreturn]] void handOver() {
  fflush(stdout);  // nothing is written yet: an empty buffer
  std::string program = fullProgramPath();
  bool inputReady = true;
  if (keptBody >= 0) {
    inputReady = lseek(keptBody, 0, SEEK_SET) == 0 && dup2(keptBody, STDIN_FILENO) >= 0;
    close(keptBody);
  }
  int error = EIO;
  if (inputReady) {
    char* const argv[] = {const_cast<char*>(FULL_PROGRAM_NAME), nullptr};
    execve(program.c_str(), argv, environ);
    error = errno;
  }
  writeContentType("text/html");
  pagef(stdout,
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>qxportal</title></head><body>\n"
        "<p class=\"failed\">This request needs the console's DICOM program %s, which cannot be started: %s. "
        "Nothing was done.</p>\n</body></html>\n",
        program.c_str(), strerror(error));
  fflush(stdout);
  exit(1);
}

// Copies the whole declared body into an anonymous file and lets the form
// decoder read it from there. False when no such file can be made (the body
// is then still unread) or written (the full program then finds the body
// short, as the decoder would).
bool keepBody() {
  int fd = memfd_create("qxportal-request-body", MFD_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  int64_t left = requestEnv.contentLength;
  while (left > 0) {
    ssize_t n = read(STDIN_FILENO, buffer, left < static_cast<int64_t>(sizeof buffer) ? left : sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a short body: the decoder finds it short
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(fd, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(fd);
        return false;
      }
      done += w;
    }
    left -= n;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return false;
  }
  keptBody = fd;
  requestBodyFd = fd;
  return true;
}

}  // namespace

void prepareFrontRequest() {
  const request_env_t& e = requestEnv;
  if (!equalNoCase(e.requestMethod, "post")) return;
  // Refused unread by the decoder: the front answers that itself.
  if (e.contentLength > maxRequestBody()) return;
  if (!equalNoCase(e.contentType, "application/x-www-form-urlencoded")) handOver();
  if (e.contentLength > 0 && !keepBody()) handOver();
}

void handOverIfDicomRequest() {
  if (actionReadsDicom(requestedAction())) {
    freeFormEntries();
    handOver();
  }
}
