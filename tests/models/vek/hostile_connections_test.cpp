// The mail twin behind the real HTTP front, against clients that misbehave on
// the wire: one that sends its header a byte a second, ones that vanish
// halfway through a request or before reading their reply, and pipelined
// requests cut at every byte. The twin answers everyone else meanwhile,
// answers the same bytes the same way however they arrive, and a request that
// never arrived whole changes nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/vek/mail_twin_fixture.hpp"
#include "runtime/http/server.hpp"
#include "support/raw_conn.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;
using tamsel::testing::RawConn;
using tamsel::testing::Serve;

const std::string kAuthField = std::string("Authorization: ") + testing::kBasicAuth + "\r\n";

// A reply with its Date field taken out, the one part that may differ
// between two answers to the same request.
std::string WithoutDate(std::string reply) {
  const size_t at = reply.find("\r\nDate: ");
  if (at == std::string::npos) return reply;
  reply.erase(at, reply.find("\r\n", at + 2) - at);
  return reply;
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class HostileConnections : public testing::MailTwin {
 protected:
  void SetUp() override {
    MailTwin::SetUp();
    std::shared_ptr<tamsel::Server> twin = twin_;
    http_ = std::make_unique<tamsel::HttpServer>([twin](const tamsel::ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").ok());
    port_ = std::stoi(http_->Addr().substr(http_->Addr().rfind(':') + 1));
    http_->Start([](tamsel::Error) {});
  }
  void TearDown() override {
    if (http_) http_->Stop();
  }

  // One request on a connection of its own; the whole reply.
  std::string Exchange1(const std::string& request) {
    RawConn c(port_);
    c.Send(request);
    return c.ReadResponse();
  }

  std::string Records() { return Serve(*twin_, "GET", "/_tamsel/inspect").body; }

  std::unique_ptr<tamsel::HttpServer> http_;
  int port_ = 0;
};

const std::string kGetAddress =
    "GET /addresses/adr_0000000000001001 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthField + "\r\n";

// Four clients (more than the front's two threads) each send a header a byte
// a second; meanwhile every other client is answered in full, and the slow
// ones are answered once their headers are whole.
TEST_F(HostileConnections, SlowHeadersHoldNoOneUp) {
  const std::string expected = WithoutDate(Exchange1(kGetAddress));
  ASSERT_EQ(StatusLine(expected), "HTTP/1.1 200 OK");

  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 4; ++i) slow.push_back(std::make_unique<RawConn>(port_));
  RawConn keptAlive(port_);
  constexpr size_t kSlowBytes = 3;
  for (size_t sent = 0; sent < kSlowBytes; ++sent) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto& c : slow) c->Send(kGetAddress.substr(sent, 1));
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(WithoutDate(Exchange1(kGetAddress)), expected) << "while byte " << sent << " waits";
      keptAlive.Send(kGetAddress);
      EXPECT_EQ(WithoutDate(keptAlive.ReadResponse()), expected) << "kept alive, while byte " << sent << " waits";
    }
    std::this_thread::sleep_until(next);
  }
  for (auto& c : slow) {
    c->Send(kGetAddress.substr(kSlowBytes));
    EXPECT_EQ(WithoutDate(c->ReadResponse()), expected);
  }
}

// A raw connection that can end abruptly: with SO_LINGER 0 its close resets
// the connection instead of ending it in order.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void CloseAbruptly(int fd, bool reset) {
  if (reset) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(fd);
}

// Clients that leave halfway through a request, politely or with a reset:
// the request is never served, the world is as it was, and the next client
// is answered.
TEST_F(HostileConnections, ClientsThatVanishMidRequestChangeNothing) {
  const std::string body =
      R"({"name": "Jo", "address_line1": "1 Main St", "address_city": "Portland", "address_state": "ME", )"
      R"("address_zip": "04101"})";
  const std::string head = "POST /addresses HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthField +
                           "Content-Type: application/json\r\n";
  const std::string whole = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n" + "10\r\n" + body.substr(0, 16) + "\r\n";
  struct Case {
    const char* shape;
    std::string sent;
  };
  const Case cases[] = {
      {"half a request line", "POST /addre"},
      {"half a header", whole.substr(0, head.size() / 2)},
      {"a header without its blank line", head},
      {"half a body", whole.substr(0, whole.size() - body.size() / 2)},
      {"all but the body's last byte", whole.substr(0, whole.size() - 1)},
      {"a chunk but no last chunk", chunked},
      {"half a chunk", chunked.substr(0, chunked.size() - 8)},
      {"a promise of 100 kB and 10 bytes of it",
       head + "Content-Length: 100000\r\n\r\n" + body.substr(0, 10)},
  };
  const std::string before = Records();
  for (const Case& c : cases) {
    for (bool reset : {false, true}) {
      const int fd = Connect(port_);
      SendAll(fd, c.sent);
      CloseAbruptly(fd, reset);
      EXPECT_EQ(StatusLine(Exchange1(kGetAddress)), "HTTP/1.1 200 OK") << c.shape << (reset ? " (reset)" : "");
    }
  }
  EXPECT_EQ(Records(), before);
  // The same bytes, whole, are served: the cases were cut, not malformed.
  EXPECT_EQ(StatusLine(Exchange1(whole)), "HTTP/1.1 200 OK");
  EXPECT_NE(Records(), before);
  // Every connection has ended, so shutting down has nothing to wait for.
  EXPECT_TRUE(http_->Shutdown(std::chrono::seconds(10)));
}

// Clients that leave before reading a reply of 10 MB, or after its first
// bytes: the twin drops each connection and goes on serving.
TEST_F(HostileConnections, ClientsThatVanishMidResponseLeaveTheTwinServing) {
  const std::string note(10 << 20, 'n');
  const std::string body =
      R"({"name": "Jo", "address_line1": "1 Main St", "address_city": "Portland", "address_state": "ME", )"
      R"("address_zip": "04101", "metadata": {"note": ")" + note + R"("}})";
  const auto created = Call("POST", "/addresses", body);
  ASSERT_EQ(created.status, 200);
  const std::string id = testing::Text(created.JSON().at("id"));
  const std::string getBig = "GET /addresses/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthField + "\r\n";
  {
    RawConn whole(port_);
    whole.Send(getBig);
    const std::string reply = whole.ReadResponse();
    ASSERT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
    ASSERT_GT(reply.size(), note.size());
  }
  for (int i = 0; i < 10; ++i) {
    const bool reset = i % 2 == 1;
    const int fd = Connect(port_);
    // Twice the request, pipelined: the second reply is never read either.
    SendAll(fd, getBig + getBig);
    if (i >= 4) {
      char some[1024];
      EXPECT_GT(::recv(fd, some, sizeof some, 0), 0);
    }
    CloseAbruptly(fd, reset);
  }
  EXPECT_EQ(StatusLine(Exchange1(kGetAddress)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(http_->Shutdown(std::chrono::seconds(10)));
}

// Two pipelined requests, the first with a body, cut in two at every byte
// and sent as two writes: the replies are those of the requests sent whole.
TEST_F(HostileConnections, PipelinedRequestsSplitAtEveryByteAreAnsweredAlike) {
  const std::string seedRng =
      "POST /_tamsel/seed-rng HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 11\r\n\r\n{\"seed\": 5}";
  const std::string pair = seedRng + kGetAddress;

  std::string expected;
  {
    RawConn c(port_);
    c.Send(pair);
    expected = WithoutDate(c.ReadResponse());
    expected += WithoutDate(c.ReadResponse());
  }
  ASSERT_EQ(StatusLine(expected), "HTTP/1.1 200 OK");
  ASSERT_NE(expected.find("{\"seed\":5}"), std::string::npos);
  ASSERT_NE(expected.find("adr_0000000000001001"), std::string::npos);

  for (size_t cut = 1; cut < pair.size(); ++cut) {
    RawConn c(port_);
    // Each part leaves in a segment of its own; a short pause lets the twin
    // read the first on its own.
    c.NoDelay();
    c.Send(pair.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.Send(pair.substr(cut));
    const std::string first = WithoutDate(c.ReadResponse());
    const std::string second = WithoutDate(c.ReadResponse());
    EXPECT_EQ(first + second, expected) << "cut after " << cut << " bytes";
  }
}

}  // namespace
}  // namespace vek
