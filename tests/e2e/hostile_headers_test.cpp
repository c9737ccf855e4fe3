// The real twin against header shapes that once ended the process: each is
// answered, and the twin goes on answering after it.
#include <gtest/gtest.h>

#include <string>

#include "e2e/twin_process.hpp"
#include "support/raw_conn.hpp"

namespace e2e {
namespace {

using tamsel::testing::RawConn;

// Sends oversized or malformed header fields to one running twin and checks the status line of
// each reply, then asks the same process for its version to see that it still serves. Every
// request, probe included, goes over a connection of its own, so what one exchange leaves on its
// socket cannot colour the next. An empty reply gives an empty string, which fails the comparison
// instead of throwing.
std::string StatusLine(int port, const std::string& request) {
  RawConn c(port);
  c.Send(request);
  const std::string r = c.ReadResponse();
  return r.substr(0, r.find("\r\n"));
}

TEST(HostileHeaders, TheTwinAnswersEveryShapeAndKeepsServing) {
  TwinProcess twin({"--addr=127.0.0.1:0", "--events=off"});
  const int port = twin.ListenPort();
  ASSERT_GT(port, 0) << twin.Stderr();
  // Left without the blank line that ends a header block: each case appends its own fields and
  // then closes the block.
  const std::string get = "GET /addresses HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string big(64 * 1024, 'A');
  struct Case {
    const char* shape;
    std::string request;
    std::string status;
  };
  // The rows that send no Authorization expect 401, which shows that the request got as far as the
  // key check and was not refused for its size.
  const Case cases[] = {
      {"invalid base64", get + "Authorization: Basic " + std::string(64 * 1024, '*') + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      // Any user name is a key.
      {"base64 without padding", get + "Authorization: Basic " + big + "\r\n\r\n", "HTTP/1.1 200 OK"},
      // "QUFB" is "AAA": a 48 kB user name.
      {"a 64 kB user name", get + "Authorization: Basic " + [] {
         // Whole groups of four keep the base64 valid: 16,384 groups make 65,536 characters, which
         // decode to 49,152 bytes.
         std::string s;
         for (int i = 0; i < 16 * 1024; ++i) s += "QUFB";
         return s;
       }() + "\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"blanks before the scheme", get + "Authorization: " + std::string(64 * 1024, ' ') + "Basic dGVzdF9rZXk6\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"one field of 1,000,000 bytes", get + "X-Pad: " + std::string(1000000, 'p') + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"a name over 64 KiB", get + std::string(70000, 'n') + ": v\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"a trailer field over 64 KiB",
       "POST /addresses HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
           std::string(70000, 't') + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    const std::string status = StatusLine(port, c.request);
    EXPECT_EQ(status, c.status) << c.shape;
    // This path needs no key, so anything but 200 points at the twin itself.
    EXPECT_EQ(StatusLine(port, "GET /_tamsel/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "HTTP/1.1 200 OK")
        << "after " << c.shape << "\n" << twin.Stderr();
  }
}

}  // namespace
}  // namespace e2e
