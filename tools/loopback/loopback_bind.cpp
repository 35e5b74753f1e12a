// loopback_bind.cpp: a preload library that makes servers listen on the
// loopback interface only. DCMTK's storescp (3.6.7) binds the wildcard
// address and has no option to choose one; with this library in LD_PRELOAD
// a bind to the IPv4 or IPv6 wildcard address becomes a bind to 127.0.0.1
// or ::1. Every other bind passes unchanged. Tests and the demo start their
// DICOM receivers with it so nothing they start is reachable from outside.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace {

using BindFunction = int (*)(int, const sockaddr*, socklen_t);

BindFunction realBind() {
  static BindFunction real = reinterpret_cast<BindFunction>(dlsym(RTLD_NEXT, "bind"));
  return real;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  BindFunction real = realBind();
  if (!real) return -1;
  if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    memcpy(&v4, address, sizeof v4);
    if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) {
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return real(fd, reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    }
  } else if (address && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    memcpy(&v6, address, sizeof v6);
    if (memcmp(&v6.sin6_addr, &in6addr_any, sizeof in6addr_any) == 0) {
      v6.sin6_addr = in6addr_loopback;
      return real(fd, reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    }
  }
  return real(fd, address, length);
}
