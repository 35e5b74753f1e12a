// main.cpp: the CGI entry point.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cgi/installation_checks.h"
#include "cgi/request.h"
#include "host/paths.h"
#include "jobs/job_worker.h"
#include "pages/dispatch.h"
#if QX_FRONT
#include "front/hand_over.h"
#endif

// True when this process is a transfer job's worker: started by this
// program with the flag, never by a web server (which sets the CGI
// variables, and may pass words of a query string as arguments).
bool startedAsJobWorker(int argc, char** argv) {
  return argc == 3 && strcmp(argv[1], kJobWorkerFlag) == 0 && !getenv("GATEWAY_INTERFACE") &&
         !getenv("REQUEST_METHOD");
}

int main(int argc, char** argv) {
  // Command-line arguments play no part in a request: the request is the
  // environment and standard input. The streams need no binary switch on
  // POSIX.
  buildHexTable();
  // The installation's configuration file comes first: it may set any of
  // the settings read below.
  if (!checkSettingsFile()) return 1;
  pinDrivesRoot();
  if (startedAsJobWorker(argc, argv)) return runJobWorker(argv[2]);
  captureRequestEnvironment();
  if (!checkHostName()) return 1;
  // A large output buffer: the page goes out in few writes. Views flush
  // where the operator should see progress.
  static char pageBuffer[1 << 16];
  setvbuf(stdout, pageBuffer, _IOFBF, sizeof pageBuffer);
#if QX_FRONT
  prepareFrontRequest();
#endif
  int decoded = decodeFormData();
  if (decoded == DECODE_TOO_LARGE) {
    // Over the limit: nothing of the body was read; the sender is told why.
    writeBodyTooLargePage();
    fflush(stdout);
    return 1;
  }
  if (decoded == DECODE_TOO_MANY_PARTS) {
    // The parts read so far (and their upload files) are let go.
    freeFormEntries();
    writeTooManyPartsPage();
    fflush(stdout);
    return 1;
  }
  if (decoded != DECODE_OK) {
    // A request whose form cannot be decoded gets no answer at all, not
    // even the header; its upload files are deleted.
    freeFormEntries();
    return -1;
  }
#if QX_FRONT
  handOverIfDicomRequest();
#endif
  int status = dispatchRequest();
  fflush(stdout);
  freeFormEntries();
  return status;
}
