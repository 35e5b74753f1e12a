// fuzz_echo_session.cpp: qxecho's whole conversation, its receive loop
// included, against a partner on 127.0.0.1 that answers anything: the
// input's bytes are what the partner sends once the client has connected
// (then it closes). The client must end by itself (its deadlines hold, the
// input ending only closes the connection), with 0 or 1, never read
// outside what it received, and never allocate what a length merely claims.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#define main qxecho_main
#include "qxecho.cpp"
#undef main

namespace {

// One listening socket for the whole run.
int listener(int* port) {
  static int fd = -1;
  static int bound = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      abort();
    bound = ntohs(address.sin_port);
  }
  *port = bound;
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int port = 0;
  int fd = listener(&port);
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::thread partner([fd, &bytes] {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 5000) != 1) return;
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    shutdown(conn, SHUT_WR);
    char sink[4096];
    pollfd in{conn, POLLIN, 0};
    while (poll(&in, 1, 3000) == 1 && read(conn, sink, sizeof sink) > 0) {
    }
    close(conn);
  });
  std::string portText = std::to_string(port);
  char* argv[] = {const_cast<char*>("qxecho"), const_cast<char*>("-to"), const_cast<char*>("2"),
                  const_cast<char*>("-ta"),    const_cast<char*>("2"),   const_cast<char*>("-td"),
                  const_cast<char*>("2"),      const_cast<char*>("127.0.0.1"), portText.data(), nullptr};
  // Its "E: ..." lines go nowhere; libFuzzer's own output keeps stderr.
  fflush(stderr);
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, 2);
  int status = qxecho_main(9, argv);
  fflush(stderr);
  if (saved >= 0) dup2(saved, 2);
  if (saved >= 0) close(saved);
  if (null >= 0) close(null);
  partner.join();
  if (status != 0 && status != 1) abort();
  return 0;
}
