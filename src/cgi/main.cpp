// main.cpp: the CGI entry point.
#include <cstdio>

#include "cgi/installation_checks.h"
#include "cgi/request.h"
#include "host/paths.h"
#include "pages/dispatch.h"
#if QX_FRONT
#include "front/hand_over.h"
#endif

int main() {
  // Command-line arguments play no part: the request is the environment
  // and standard input. The streams need no binary switch on POSIX.
  buildHexTable();
  // The installation's configuration file comes first: it may set any of
  // the settings read below.
  if (!checkSettingsFile()) return 1;
  pinDrivesRoot();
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
