// Raw request bytes through the real HTTP front and dispatch: one process-
// wide mail twin, booted into its canonical world, served by the HTTP front
// on a loopback port. Each input is sent on a fresh connection, which is then
// half-closed; the target reads until the twin closes (or a second passes,
// for a reply held back by shaped serving) and checks that what came back
// starts like an HTTP reply. The twin's world and network switch are put
// back every few inputs: often enough that what one input leaves behind
// (records, a moved clock, shaping turned on) reaches only the next few and
// the world stays small, rarely enough that applying the canonical world
// does not take most of the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "models/vek/twin.hpp"
#include "runtime/http/server.hpp"
#include "runtime/process/run.hpp"
#include "runtime/server.hpp"

namespace {

struct Front {
  std::shared_ptr<tamsel::Server> twin;
  std::unique_ptr<tamsel::HttpServer> http;
  sockaddr_in addr{};
};

Front* Start() {
  auto* f = new Front;
  f->twin = vek::newTwin(twinapi::TwinSpec{}, [](const char*) { return std::string(); });
  if (tamsel::Status err = tamsel::Boot(*f->twin, {}); !err.ok()) {
    std::fprintf(stderr, "boot: %s\n", err.message().c_str());
    std::abort();
  }
  std::shared_ptr<tamsel::Server> twin = f->twin;
  f->http = std::make_unique<tamsel::HttpServer>([twin](const tamsel::ExchangePtr& ex) { twin->ServeHTTP(ex); },
                                                 1);
  if (tamsel::Status err = f->http->Listen("127.0.0.1:0"); !err.ok()) {
    std::fprintf(stderr, "listen: %s\n", err.message().c_str());
    std::abort();
  }
  f->twin->SetDelayer(f->http->MakeDelayer());
  f->http->Start([](tamsel::Error err) {
    std::fprintf(stderr, "serving ended: %s\n", err.message().c_str());
    std::abort();
  });
  const std::string addr = f->http->Addr();
  f->addr.sin_family = AF_INET;
  f->addr.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  f->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return f;
}

// The canonical world again, and shaping off: a control request of an
// earlier input may have changed both.
void PutBack(Front& f) {
  FUZZ_CHECK(f.twin->ApplyScenario(f.twin->baselineWorld()).ok());
  auto locked = f.twin->LockWorld();
  FUZZ_CHECK(locked.setNetworkJSON(R"({"enabled":false})", "fuzz").ok());
}

// A new connection to the twin. libFuzzer's own timer signal may interrupt
// the connect; that attempt is dropped and another made.
int Connect(const Front& f) {
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    timeval quiet{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &quiet, sizeof quiet);
    // Closing with a reset leaves no TIME_WAIT behind: tens of thousands of
    // connections a minute would otherwise use up the ephemeral ports.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&f.addr), sizeof f.addr) == 0) return fd;
    const int err = errno;
    ::close(fd);
    if (err == EINTR) continue;
    std::fprintf(stderr, "connect: %s\n", std::strerror(err));
    FUZZ_CHECK(!"the twin accepts connections");
  }
}

// Sends the bytes on a new connection, half-closes it and returns what the
// twin answered before closing or going quiet for a second.
std::string Exchange(const Front& f, std::string_view bytes) {
  const int fd = Connect(f);
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the twin closed early, or stopped reading
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Front* front = Start();
  static unsigned inputs = 0;
  if (inputs++ % 16 == 0) PutBack(*front);
  const std::string reply = Exchange(*front, std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(reply.empty() || reply.rfind("HTTP/1.", 0) == 0);
  return 0;
}
