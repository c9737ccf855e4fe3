// The HTTP front's body limit at its edge, in each shape a body can take: a
// declared length, one chunk, many small chunks, and behind an
// Expect: 100-continue. A body of exactly the limit is read whole; one byte
// more is answered 413 and the connection closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/http/server.hpp"
#include "runtime/request/reply.hpp"
#include "support/raw_conn.hpp"

namespace tamsel {
namespace {

using testing::RawConn;

// Answers with the size of the body it was handed and a digest of its ends.
void BodySize(const ExchangePtr& ex) {
  const std::string& body = ex->request.body;
  json::object o{{"bytes", body.size()},
                 {"first", body.empty() ? "" : body.substr(0, 1)},
                 {"last", body.empty() ? "" : body.substr(body.size() - 1)}};
  writeJSON(ex->response, 200, o);
}

struct Front {
  explicit Front(HttpLimits limits) : server(std::make_unique<HttpServer>(BodySize, 2, limits)) {
    EXPECT_TRUE(server->Listen("127.0.0.1:0").ok());
    port = std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1));
    server->Start([](Error) {});
  }
  ~Front() { server->Stop(); }

  std::unique_ptr<HttpServer> server;
  int port = 0;
};

const std::string kPost = "POST /b HTTP/1.1\r\nHost: h\r\n";

std::string WithLength(size_t n) {
  std::string body(n, 'b');
  if (n > 0) {
    body.front() = '<';
    body.back() = '>';
  }
  return kPost + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + body;
}

// A chunked body of n bytes in chunks of at most `chunk` bytes.
std::string Chunked(size_t n, size_t chunk) {
  std::string out = kPost + "Transfer-Encoding: chunked\r\n\r\n";
  out.reserve(out.size() + n + (n / chunk + 1) * 16);
  char size[32];
  for (size_t sent = 0; sent < n;) {
    const size_t len = std::min(chunk, n - sent);
    std::snprintf(size, sizeof size, "%zx\r\n", len);
    out += size;
    const size_t at = out.size();
    out.append(len, 'b');
    if (sent == 0) out[at] = '<';
    if (sent + len == n) out.back() = '>';
    out += "\r\n";
    sent += len;
  }
  return out + "0\r\n\r\n";
}

struct Case {
  const char* shape;
  std::string request;
  std::string reply;  // what the body of a 200 reply holds; empty for a 413
};

// Sends each request on a connection of its own and checks its answer; after
// each, the front still serves.
void Check(const Front& front, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    RawConn conn(front.port);
    conn.Send(c.request);
    const std::string r = conn.ReadResponse();
    const std::string body = r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4));
    if (c.reply.empty()) {
      EXPECT_EQ(r.rfind("HTTP/1.1 413 Request Entity Too Large\r\n", 0), 0u) << c.shape << ": " << r.substr(0, 80);
      EXPECT_EQ(body, "{\"message\":\"request body too large\"}\n") << c.shape;
      EXPECT_TRUE(conn.Closed()) << c.shape;
    } else {
      EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.shape << ": " << r.substr(0, 80);
      EXPECT_EQ(body, c.reply) << c.shape;
    }
    RawConn after(front.port);
    after.Send(WithLength(1));
    EXPECT_EQ(after.ReadResponse().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "after " << c.shape;
  }
}

TEST(HttpBodyLimit, EveryShapeAtTheLimitIsReadAndOneByteOverIsNot) {
  constexpr size_t kLimit = 4096;
  HttpLimits limits;
  limits.bodyBytes = kLimit;
  const Front front(limits);
  const std::string whole = "{\"bytes\":4096,\"first\":\"<\",\"last\":\">\"}\n";
  Check(front, {
                   {"a declared length at the limit", WithLength(kLimit), whole},
                   {"a declared length one over", WithLength(kLimit + 1), ""},
                   {"one chunk at the limit", Chunked(kLimit, kLimit), whole},
                   {"one chunk one over", Chunked(kLimit + 1, kLimit + 1), ""},
                   {"one-byte chunks up to the limit", Chunked(kLimit, 1), whole},
                   {"one-byte chunks one over", Chunked(kLimit + 1, 1), ""},
                   {"chunks that pass the limit in the last one", Chunked(kLimit + 1, 1000), ""},
               });

  // Behind 100-continue: a body of the limit is invited and read, one byte
  // more is refused before the client sends it.
  const std::string expect = kPost + "Expect: 100-continue\r\nContent-Length: ";
  RawConn atLimit(front.port);
  atLimit.Send(expect + std::to_string(kLimit) + "\r\n\r\n");
  EXPECT_EQ(atLimit.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  atLimit.Send("<" + std::string(kLimit - 2, 'b') + ">");
  const std::string r = atLimit.ReadResponse();
  EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), whole);
  RawConn over(front.port);
  over.Send(expect + std::to_string(kLimit + 1) + "\r\n\r\n");
  EXPECT_EQ(over.ReadResponse().rfind("HTTP/1.1 413 ", 0), 0u);
}

// The front's own limit, 64 MiB: a body of that size is held whole in each
// framing, and a declared length past it is refused. (Past it in chunks is
// the same rule as above, at a size that costs no 64 MiB.)
TEST(HttpBodyLimit, TheDefaultLimitIs64MiB) {
  constexpr size_t kLimit = size_t{64} << 20;
  const Front front(HttpLimits{});
  EXPECT_EQ(HttpLimits{}.bodyBytes, kLimit);
  const std::string whole = "{\"bytes\":" + std::to_string(kLimit) + ",\"first\":\"<\",\"last\":\">\"}\n";
  Check(front, {
                   {"64 MiB declared", WithLength(kLimit), whole},
                   // Refused on its header: the body is never sent.
                   {"64 MiB and one byte declared",
                    kPost + "Content-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n", ""},
                   {"64 MiB in chunks of 1 MiB", Chunked(kLimit, 1 << 20), whole},
               });
}

}  // namespace
}  // namespace tamsel
