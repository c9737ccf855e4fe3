// The HTTP front over real loopback sockets: framing, keep-alive, pipelining,
// limits and the replies the front gives by itself.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/http/server.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/server.hpp"
#include "support/raw_conn.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::RawConn;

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
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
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
    const std::string r = c.ReadResponse();
    EXPECT_NE(r.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    RawConn c(port_);
    c.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_NE(c.ReadResponse().find("Connection: close"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    // An HTTP/1.0 client takes a reply without "Connection: keep-alive" for
    // one that ends with the connection, and waits for the close.
    RawConn c(port_);
    c.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string r = c.ReadResponse();
    EXPECT_NE(r.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(r.find("Connection: keep-alive\r\n"), std::string::npos) << r;
    c.Send("HEAD /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    EXPECT_NE(c.ReadResponse(/*headOnly=*/true).find("Connection: keep-alive\r\n"), std::string::npos);
    c.Send("GET /y HTTP/1.0\r\n\r\n");
    r = c.ReadResponse();
    EXPECT_NE(r.find(R"("path":"/y")"), std::string::npos);
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(c.Closed());
  }
  {
    // HTTP/1.1 keeps the connection open without saying so.
    RawConn c(port_);
    c.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().find("Connection:"), std::string::npos);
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

// A body framed by other rules than the client's is read as the next
// request: each of these is refused and its connection closed, so the
// request hidden in its body never gets a reply.
TEST_F(HttpFront, AmbiguousFramingIsRefusedAndWhatFollowsIsNeverRead) {
  const std::string smuggled = "GET /_tamsel/registers HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string notChunked = "{\"message\":\"Transfer-Encoding does not end in chunked\"}\n";
  const std::string both = "{\"message\":\"both Transfer-Encoding and Content-Length\"}\n";
  const std::string differing = "{\"message\":\"differing Content-Length values\"}\n";
  struct Case {
    std::string fields;
    std::string body;
  };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", notChunked},
      {"Transfer-Encoding: chunked, gzip\r\n", notChunked},
      {"Transfer-Encoding: xchunked\r\n", notChunked},
      {"Transfer-Encoding: identity\r\n", notChunked},
      {"Transfer-Encoding:\r\n", notChunked},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", both},
      {"Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", both},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", both},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", both},
      {"Content-Length: 0\r\nContent-Length: 5\r\n", differing},
      {"Content-Length: 0, 5\r\n", differing},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send("POST /x HTTP/1.1\r\nHost: h\r\n" + c.fields + "\r\n" + smuggled);
    std::string r = conn.ReadResponse();
    EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.fields << r;
    EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos) << c.fields;
    EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos) << c.fields;
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), c.body) << c.fields;
    EXPECT_TRUE(conn.Closed()) << c.fields;
  }

  // A chunked final coding after another, and the same length twice, frame
  // the body one way only: served, and the connection reads on.
  RawConn conn(port_);
  conn.Send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
            "2\r\nab\r\n0\r\n\r\n");
  EXPECT_NE(conn.ReadResponse().find(R"("body":"ab")"), std::string::npos);
  conn.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2, 2\r\n\r\ncd" + smuggled);
  EXPECT_NE(conn.ReadResponse().find(R"("body":"cd")"), std::string::npos);
  EXPECT_NE(conn.ReadResponse().find(R"("path":"/_tamsel/registers")"), std::string::npos);
}

// A method is a token of any length to the grammar; past 32 bytes the front
// answers for the handler and closes.
TEST_F(HttpFront, MethodsPastTheirLimitAre501) {
  RawConn c(port_);
  const std::string longest(32, 'M');
  c.Send(longest + " /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find(R"("method":")" + longest + "\""), std::string::npos);
  c.Send(longest + "M /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
  const std::string r = c.ReadResponse();
  EXPECT_EQ(r.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(r.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "{\"message\":\"method not implemented\"}\n");
  EXPECT_TRUE(c.Closed());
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
  ASSERT_TRUE(http.Listen("127.0.0.1:0").ok());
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

// Heap bytes in use, mapped blocks included. Reads 0 under a sanitizer's
// allocator, where the bounds below hold trivially.
long long HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<long long>(mi.uordblks + mi.hblkhd);
}

// What a connection holds while it waits for its next request: a few
// kilobytes, however large a request it read before. Each connection here
// read a 256 KiB header block; kept, their buffers alone would hold over
// 100 MiB.
TEST(HttpFrontMemory, AWaitingConnectionHoldsLittle) {
  HttpServer server([](const ExchangePtr& ex) { writeJSON(ex->response, 200, json::object{}); }, 2);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  server.Start([](Error) {});

  constexpr int kConnections = 400;
  constexpr long long kPerConnection = 12 * 1024;
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(256 << 10, 'a') + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> conns;
  const long long before = HeapInUse();
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<RawConn>(port));
    conns.back()->Send(request);
    ASSERT_EQ(conns.back()->ReadResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  // A connection gives its buffer back once it waits again, just after its
  // reply has left.
  long long held = HeapInUse() - before;
  for (int i = 0; i < 100 && held > kConnections * kPerConnection; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    held = HeapInUse() - before;
  }
  EXPECT_LE(held, kConnections * kPerConnection);
  server.Stop();
}

// The front at its real limits (1 MiB of header fields): every shape of
// header block under the limit is served whole, every shape over it is
// answered 431, and the front keeps serving after each.
class HttpFrontAtLimits : public ::testing::Test {
 protected:
  static void Sizes(const ExchangePtr& ex) {
    const Request& req = ex->request;
    size_t values = 0, longestName = 0, longestValue = 0;
    for (const auto& [name, list] : req.headers) {
      longestName = std::max(longestName, name.size());
      for (const auto& v : list) longestValue = std::max(longestValue, v.size());
      values += list.size();
    }
    json::object o{{"values", values}, {"longest_name", longestName}, {"longest_value", longestValue},
                   {"body", req.body}};
    writeJSON(ex->response, 200, o);
  }

  void SetUp() override {
    server_ = std::make_unique<HttpServer>(Sizes, 2);
    ASSERT_TRUE(server_->Listen("127.0.0.1:0").ok());
    port_ = std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
    server_->Start([](Error) {});
  }

  // Sends one request and returns the reply's status line and body.
  std::pair<std::string, std::string> Exchange1(const std::string& request) {
    RawConn c(port_);
    c.Send(request);
    const std::string r = c.ReadResponse();
    const size_t eol = r.find("\r\n"), eoh = r.find("\r\n\r\n");
    if (eol == std::string::npos || eoh == std::string::npos) return {"<no reply>", ""};
    return {r.substr(0, eol), r.substr(eoh + 4)};
  }

  static std::string Fields(size_t n, const std::string& field) {
    std::string out;
    out.reserve(n * field.size());
    for (size_t i = 0; i < n; ++i) out += field;
    return out;
  }

  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpFrontAtLimits, EveryShapeUnderTheLimitIsServedAndOverItIs431) {
  constexpr size_t kLimit = 1 << 20;
  const std::string get = "GET /x HTTP/1.1\r\n";
  // The whole block counts, from the request line to the blank line that
  // closes it: here the value plus 37 bytes.
  const std::string atLimit = get + "Host: h\r\nX-Big: " + std::string(kLimit - 37, 'v') + "\r\n\r\n";
  const std::string overLimit = get + "Host: h\r\nX-Big: " + std::string(kLimit - 36, 'v') + "\r\n\r\n";
  const std::string chunked = "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  struct Case {
    const char* shape;
    std::string request;
    std::string status;
    std::string bodyHas;
  };
  const Case cases[] = {
      {"one value of 1,000,000 bytes", get + "Host: h\r\nX-Big: " + std::string(1000000, 'v') + "\r\n\r\n",
       "HTTP/1.1 200 OK", R"("longest_value":1000000)"},
      {"one name of 70,000 bytes", get + "Host: h\r\n" + std::string(70000, 'n') + ": v\r\n\r\n", "HTTP/1.1 200 OK",
       R"("longest_name":70000)"},
      {"10,000 small fields", get + "Host: h\r\n" + Fields(10000, "X-Small: 1234567890\r\n") + "\r\n",
       "HTTP/1.1 200 OK", R"("values":10001)"},
      {"1,000 Authorization fields", get + "Host: h\r\n" + Fields(1000, "Authorization: Basic dGVzdF9rZXk6\r\n") + "\r\n",
       "HTTP/1.1 200 OK", R"("values":1001)"},
      {"a trailer field of 200,000 bytes", chunked + "X-Trailer: " + std::string(200000, 't') + "\r\n\r\n",
       "HTTP/1.1 200 OK", R"("longest_value":200000)"},
      {"fields exactly at the limit", atLimit, "HTTP/1.1 200 OK", R"("longest_value":1048539)"},
      {"one byte over the limit", overLimit, "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"one value over the limit", get + "Host: h\r\nX-Big: " + std::string(kLimit + 1, 'v') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"one name over the limit", get + "Host: h\r\n" + std::string(kLimit + 1, 'n') + ": v\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"many small fields over the limit", get + "Host: h\r\n" + Fields(60000, "X-Small: 1234567890\r\n") + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"a trailer over the limit", chunked + "X-Trailer: " + std::string(kLimit + 1, 't') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"a request line over the limit", "GET /" + std::string(kLimit, 'p') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const auto& c : cases) {
    const auto [status, body] = Exchange1(c.request);
    EXPECT_EQ(status, c.status) << c.shape;
    EXPECT_NE(body.find(c.bodyHas), std::string::npos) << c.shape << ": " << body.substr(0, 200);
    // Still serving.
    EXPECT_EQ(Exchange1("GET /after HTTP/1.1\r\nHost: h\r\n\r\n").first, "HTTP/1.1 200 OK") << c.shape;
  }
}

// A fault that escapes a connection's own code reaches the pool thread: the
// thread logs one line, the one connection is dropped, and the front goes
// on serving on every thread.
TEST(HttpFrontFaults, AFaultOnAPoolThreadDropsOneConnection) {
  // A streamed reply finished from outside the pool starts on the
  // connection's strand, where nothing but the pool thread's own loop
  // stands between a throwing start and the thread.
  std::mutex finishersMu;
  std::vector<std::thread> finishers;
  HttpServer server(
      [&](const ExchangePtr& ex) {
        if (ex->request.path == "/stream-fault") {
          ex->StreamBody([](const std::shared_ptr<StreamSink>&) { throw std::runtime_error("stream start fault"); });
          std::lock_guard<std::mutex> lock(finishersMu);
          finishers.emplace_back([ex] { ex->Finish(); });
          return;
        }
        ex->response.WriteHeader(204);
        ex->Finish();
      },
      2);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  const int port = std::stoi(server.Addr().substr(server.Addr().rfind(':') + 1));
  server.Start([](Error) {});
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) {  // more faults than threads
    RawConn faulty(port);
    faulty.Send("GET /stream-fault HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(faulty.Closed());
  }
  for (int i = 0; i < 4; ++i) {
    RawConn ok(port);
    ok.Send("GET /fine HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(ok.ReadResponse().rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("tamsel: http: connection dropped: stream start fault\n"), std::string::npos) << err;
  server.Stop();
  for (auto& t : finishers) t.join();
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
  ASSERT_TRUE(http.Listen("127.0.0.1:0").ok());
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

// One client reads the activity stream as fast as it comes while many
// others keep a one-thread front busy with requests (each costing about
// 150 us), paced at about 5,000 a second: the reader gets an event for every
// request. Events waiting for the stream leave together, so the stream keeps
// up however many other connections' work each of its writes waits behind.
TEST(HttpStreaming, AReaderThatKeepsUpGetsEveryEventUnderLoad) {
  auto twin = testing::MakeServer(TwinSpec{});
  twin->Handle("GET", "/tick", [](Ctx& c) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(150);
    while (std::chrono::steady_clock::now() < until) {
    }
    c.JSON(200, json::object{});
  });
  HttpServer http([twin](const ExchangePtr& ex) { twin->ServeHTTP(ex); }, 1);
  ASSERT_TRUE(http.Listen("127.0.0.1:0").ok());
  const int port = std::stoi(http.Addr().substr(http.Addr().rfind(':') + 1));
  http.Start([](Error) {});

  RawConn reader(port);
  reader.Send("GET /_tamsel/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n");
  ASSERT_EQ(reader.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  constexpr int kClients = 64;
  constexpr int kPerClient = 250;
  constexpr int kRate = 5000;  // requests a second, all clients together
  int delivered = 0;
  std::thread reading([&] {
    // Ends at the last event expected, or after five quiet seconds.
    while (delivered < kClients * kPerClient) {
      if (reader.ReadUntil("event: request\n").find("event: request\n") == std::string::npos) break;
      ++delivered;
    }
  });
  std::vector<std::thread> clients;
  int answered = 0;
  std::mutex answeredMu;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawConn c(port);
      c.NoDelay();
      const auto every = std::chrono::microseconds(1000000 * kClients / kRate);
      auto next = std::chrono::steady_clock::now() + every * i / kClients;
      int ok = 0;
      for (int n = 0; n < kPerClient; ++n) {
        std::this_thread::sleep_until(next);
        next += every;
        c.Send("GET /tick HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (c.ReadResponse().rfind("HTTP/1.1 200 OK\r\n", 0) == 0) ++ok;
      }
      std::lock_guard<std::mutex> lock(answeredMu);
      answered += ok;
    });
  }
  for (auto& t : clients) t.join();
  reading.join();
  EXPECT_EQ(answered, kClients * kPerClient);
  EXPECT_EQ(delivered, kClients * kPerClient);

  EXPECT_TRUE(http.Shutdown(std::chrono::seconds(10)));
  http.Stop();
}

// The JSON list of a log of large events, asked for by clients that never
// read it: each reply is written as its client reads, so they hold little
// between them. A client that reads gets the list whole, with the length its
// head gave, and the connection serves its next request; HEAD gets the
// length alone.
TEST(HttpStreaming, EventListsAreWrittenAsTheClientReads) {
  auto twin = testing::MakeServer(TwinSpec{});
  const std::string text(8 << 10, 't');
  for (int i = 0; i < 1000; ++i) {
    twin->activity().Append("control", "2026-01-01T00:00:00Z",
                            json::object{{"a", text}, {"b", text}, {"c", text}, {"n", i}});
  }
  const std::string whole = testing::Serve(*twin, "GET", "/_tamsel/events").body;
  ASSERT_GT(whole.size(), size_t{20} << 20);
  const size_t before = ResidentBytes();

  HttpServer http([twin](const ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2);
  ASSERT_TRUE(http.Listen("127.0.0.1:0").ok());
  const int port = std::stoi(http.Addr().substr(http.Addr().rfind(':') + 1));
  http.Start([](Error) {});

  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<RawConn>(port));
    stalled.back()->Send("GET /_tamsel/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }
  for (auto& conn : stalled) {
    const std::string head = conn->ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(whole.size()) + "\r\n"), std::string::npos) << head;
  }
  const size_t after = ResidentBytes();
  if (before > 0 && after > before) {
    EXPECT_LT(after - before, size_t{100} << 20);
  }

  RawConn reader(port);
  reader.Send("GET /_tamsel/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string reply = reader.ReadResponse();
  const size_t body = reply.find("\r\n\r\n") + 4;
  EXPECT_EQ(reply.substr(0, body).find("Content-Type: application/json\r\n") != std::string::npos, true);
  EXPECT_TRUE(reply.compare(body, std::string::npos, whole) == 0) << "the list differs from the buffered one";
  reader.Send("HEAD /_tamsel/events?limit=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string head = reader.ReadResponse(true);
  const std::string page = testing::Serve(*twin, "GET", "/_tamsel/events?limit=1").body;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos) << head;
  reader.Send("GET /_tamsel/events?limit=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string second = reader.ReadResponse();
  EXPECT_EQ(second.substr(second.find("\r\n\r\n") + 4), page);

  stalled.clear();
  EXPECT_TRUE(http.Shutdown(std::chrono::seconds(10)));
  http.Stop();
}

// A shutdown lets an events list already under way run to the length its
// head promised, then closes the connection.
TEST(HttpStreaming, AShutdownLetsAnEventListFinish) {
  auto twin = testing::MakeServer(TwinSpec{});
  const std::string text(8 << 10, 't');
  for (int i = 0; i < 100; ++i) {
    twin->activity().Append("control", "2026-01-01T00:00:00Z", json::object{{"a", text}, {"n", i}});
  }
  const std::string whole = testing::Serve(*twin, "GET", "/_tamsel/events").body;
  ASSERT_GT(whole.size(), size_t{512} << 10);

  HttpServer http([twin](const ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2);
  ASSERT_TRUE(http.Listen("127.0.0.1:0").ok());
  const int port = std::stoi(http.Addr().substr(http.Addr().rfind(':') + 1));
  http.Start([](Error) {});

  RawConn reader(port);
  reader.Send("GET /_tamsel/events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string head = reader.ReadUntil("\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  bool shut = false;
  std::thread stopping([&] { shut = http.Shutdown(std::chrono::seconds(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Everything until the connection ends: the list holds no such bytes.
  const std::string body = reader.ReadUntil("\x01end\x01");
  stopping.join();
  EXPECT_EQ(body.size(), whole.size());
  EXPECT_TRUE(body == whole) << "the list was cut short";
  EXPECT_TRUE(shut);
  http.Stop();
}

TEST(HttpFrontListen, AddressInUse) {
  HttpServer first([](const ExchangePtr&) {}, 1);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  const std::string addr = first.Addr();
  HttpServer second([](const ExchangePtr&) {}, 1);
  auto err = second.Listen(addr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "listen tcp " + addr + ": bind: address already in use");
  EXPECT_FALSE(second.Listen("nonsense").ok());
}

}  // namespace
}  // namespace tamsel
