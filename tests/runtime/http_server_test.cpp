// The HTTP front over real loopback sockets: framing, keep-alive, pipelining,
// limits and the replies the front gives by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/http/server.hpp"
#include "runtime/reply.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

// A raw client connection with a receive time-out, so a broken front fails
// the test instead of hanging it.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawConn() { ::close(fd_); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response (head and Content-Length body); empty on close.
  std::string ReadResponse(bool headOnly = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    std::string head = buf_.substr(0, end + 4);
    size_t length = 0;
    const auto pos = head.find("Content-Length: ");
    if (pos != std::string::npos && !headOnly) length = std::stoul(head.substr(pos + 16));
    while (buf_.size() < end + 4 + length) {
      if (!Fill()) break;
    }
    std::string out = buf_.substr(0, end + 4 + length);
    buf_.erase(0, out.size());
    return out;
  }

  // Reads until the bytes hold `needle`; returns everything up to and
  // including it, or what arrived before the connection ended.
  std::string ReadUntil(std::string_view needle) {
    size_t at;
    while ((at = buf_.find(needle)) == std::string::npos) {
      if (!Fill()) return std::exchange(buf_, std::string());
    }
    std::string out = buf_.substr(0, at + needle.size());
    buf_.erase(0, out.size());
    return out;
  }

  // True when the server closed the connection (and sent nothing more).
  bool Closed() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

// Echoes what the front decoded; "/status/N" answers status N.
void Echo(const ExchangePtr& ex) {
  const Request& req = ex->request;
  if (req.path == "/throw") throw std::runtime_error("handler fault");
  if (req.path.rfind("/status/", 0) == 0) {
    ex->response.WriteHeader(std::stoi(req.path.substr(8)));
    ex->Finish();
    return;
  }
  json::object o{{"method", req.method}, {"path", req.path}, {"query", req.rawQuery},
                 {"body", req.body}, {"host", req.host}, {"x", req.headers.Get("x-multi")},
                 {"n", req.headers.Values("X-Multi") ? req.headers.Values("X-Multi")->size() : 0}};
  writeJSON(ex->response, 200, o);
}

class HttpFront : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpLimits limits;
    limits.headerBytes = 4096;
    limits.bodyBytes = 1024;
    server_ = std::make_unique<HttpServer>(Echo, 2, limits);
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    const std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    server_->Start([](Error) {});
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpFront, KeepAliveAndPipelinedRequestsInOrder) {
  RawConn c(port_);
  c.Send("GET /a%20b?x=%zz&y=1 HTTP/1.1\r\nHost: h\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n");
  std::string first = c.ReadResponse();
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(first.find("Date: "), std::string::npos);
  EXPECT_NE(first.find("Content-Type: application/json"), std::string::npos);
  EXPECT_NE(first.find(R"("path":"/a b")"), std::string::npos);
  EXPECT_NE(first.find(R"("query":"x=%zz&y=1")"), std::string::npos);
  EXPECT_NE(first.find(R"("host":"h")"), std::string::npos);
  EXPECT_NE(first.find(R"("n":2)"), std::string::npos);

  c.Send("POST /p1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /p2 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string second = c.ReadResponse();
  std::string third = c.ReadResponse();
  EXPECT_NE(second.find(R"("body":"abc")"), std::string::npos);
  EXPECT_NE(second.find(R"("path":"/p1")"), std::string::npos);
  EXPECT_NE(third.find(R"("path":"/p2")"), std::string::npos);
}

TEST_F(HttpFront, ChunkedBodyIsReadWhole) {
  RawConn c(port_);
  c.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find(R"("body":"abcde")"), std::string::npos);
}

TEST_F(HttpFront, StatusesWithoutBodyAndHead) {
  RawConn c(port_);
  c.Send("GET /status/204 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_NE(r.find("HTTP/1.1 204 No Content\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Content-Length"), std::string::npos);
  EXPECT_NE(r.find("Date: "), std::string::npos);

  c.Send("GET /status/599 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("HTTP/1.1 599 status code 599\r\n"), std::string::npos);

  // A status no status line can carry, and a handler that throws, cost the
  // request a 500 and leave the connection and the process serving.
  c.Send("GET /status/1000 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos);
  c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos);

  c.Send("HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.ReadResponse(/*headOnly=*/true);
  EXPECT_NE(r.find("Content-Length: "), std::string::npos);
  EXPECT_EQ(r.find("\r\n\r\n") + 4, r.size());
  // The connection is still in step: the next reply follows at once.
  c.Send("GET /status/200 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("HTTP/1.1 200 OK\r\n"), std::string::npos);
}

TEST_F(HttpFront, CloseSemantics) {
  {
    RawConn c(port_);
    c.Send("GET /x HTTP/1.0\r\n\r\n");
    EXPECT_NE(c.ReadResponse().find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    RawConn c(port_);
    c.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadResponse().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    RawConn c(port_);
    c.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_NE(c.ReadResponse().find("HTTP/1.1 200 OK"), std::string::npos);
    c.Send("GET /y HTTP/1.0\r\n\r\n");
    EXPECT_NE(c.ReadResponse().find(R"("path":"/y")"), std::string::npos);
  }
}

TEST_F(HttpFront, RefusedRequests) {
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"GET /bad%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
      {"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       "HTTP/1.1 413 Request Entity Too Large\r\n", "{\"message\":\"request body too large\"}\n"},
      {"POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n", "{\"message\":\"request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send(c.request);
    std::string r = conn.ReadResponse();
    EXPECT_EQ(r.rfind(c.statusLine, 0), 0u) << r;
    EXPECT_NE(r.find("Date: "), std::string::npos);
    EXPECT_NE(r.find("Connection: close"), std::string::npos);
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.body);
    EXPECT_TRUE(conn.Closed());
  }
}

TEST_F(HttpFront, ExpectContinue) {
  RawConn c(port_);
  c.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hi");
  EXPECT_NE(c.ReadResponse().find(R"("body":"hi")"), std::string::npos);

  // Too large: refused before the client sends the body.
  RawConn big(port_);
  big.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 99999\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(big.ReadResponse().rfind("HTTP/1.1 413 ", 0), 0u);
}

TEST_F(HttpFront, ShutdownClosesIdleConnections) {
  RawConn c(port_);
  c.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_FALSE(c.ReadResponse().empty());
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(2)));
  EXPECT_TRUE(c.Closed());
}

// The activity stream over a real socket: a chunked event stream that
// carries live events, survives its client going away, and ends cleanly at
// shutdown without holding it up.
TEST(HttpStreaming, EventStreamCarriesLiveEventsAndEndsAtShutdown) {
  auto twin = testing::MakeServer(TwinSpec{});
  HttpServer http([twin](const ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2);
  ASSERT_FALSE(http.Listen("127.0.0.1:0"));
  const int port = std::stoi(http.Addr().substr(http.Addr().rfind(':') + 1));
  http.Start([](Error) {});
  const std::string request =
      "GET /_tamsel/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";

  {
    // A client that leaves at once.
    RawConn gone(port);
    gone.Send(request);
    EXPECT_NE(gone.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  }

  RawConn c(port);
  c.Send(request);
  const std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);

  twin->RunStep("poke", [](Ctx&) {});
  const std::string frame = c.ReadUntil("\n\n\r\n");
  EXPECT_NE(frame.find("event: control\ndata: {\"at\":"), std::string::npos) << frame;
  EXPECT_NE(frame.find("\"op\":\"poke\""), std::string::npos) << frame;

  // Every connection, the abandoned stream's included, is gone well before
  // the deadline; the stream ends with the last chunk.
  EXPECT_TRUE(http.Shutdown(std::chrono::seconds(10)));
  EXPECT_EQ(c.ReadUntil("0\r\n\r\n"), "0\r\n\r\n");
  EXPECT_TRUE(c.Closed());
  http.Stop();
}

// The resident memory of this process in bytes; 0 when it cannot be read.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;  // given in kB
  }
  return 0;
}

// Thirty clients resume the activity stream from the start of a log of
// requests with 100 kB paths and never read it. Each replay waits for its
// client with a little queued, so a control request sent meanwhile is
// answered at once and the streams hold next to no memory.
TEST(HttpStreaming, StalledReplaysHoldLittleAndLeaveTheControlPlaneFree) {
  auto twin = testing::MakeServer(TwinSpec{});
  const std::string longPath = "/" + std::string(100 << 10, 'p');
  for (int i = 0; i < 1000; ++i) testing::Serve(*twin, "GET", longPath);
  const size_t before = ResidentBytes();

  HttpServer http([twin](const ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2);
  ASSERT_FALSE(http.Listen("127.0.0.1:0"));
  const int port = std::stoi(http.Addr().substr(http.Addr().rfind(':') + 1));
  http.Start([](Error) {});

  std::vector<std::unique_ptr<RawConn>> readers;
  for (int i = 0; i < 30; ++i) {
    readers.push_back(std::make_unique<RawConn>(port));
    readers.back()->Send(
        "GET /_tamsel/events?since=0 HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
  }
  RawConn control(port);
  const auto start = std::chrono::steady_clock::now();
  control.Send("GET /_tamsel/version HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string reply = control.ReadResponse();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  // Every stream has started (its head is out) and stalled.
  for (auto& reader : readers) {
    EXPECT_EQ(reader->ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  const size_t after = ResidentBytes();
  if (before > 0 && after > before) {
    EXPECT_LT(after - before, size_t{200} << 20);
  }

  readers.clear();
  EXPECT_TRUE(http.Shutdown(std::chrono::seconds(10)));
  http.Stop();
}

TEST(HttpFrontListen, AddressInUse) {
  HttpServer first([](const ExchangePtr&) {}, 1);
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  const std::string addr = first.Addr();
  HttpServer second([](const ExchangePtr&) {}, 1);
  auto err = second.Listen(addr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_TRUE(second.Listen("nonsense"));
}

}  // namespace
}  // namespace tamsel
