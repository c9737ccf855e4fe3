// The gateway over real sockets: the handshake, the connection taken over
// from the HTTP front, frames both ways, the registry and shutdowns. The
// commands themselves are the subscriptions' tests.
#include "runtime/ws/gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "runtime/http/server.hpp"
#include "runtime/server.hpp"
#include "runtime/ws/frame.hpp"
#include "support/raw_conn.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using testing::RawConn;

WSGatewayConfig TestConfig(std::string heartbeat = "") {
  WSGatewayConfig cfg;
  cfg.Channels = {"notes"};
  cfg.ChannelFor = [](std::string_view type) { return type == "note" ? std::string("notes") : std::string(); };
  cfg.Poll = std::chrono::milliseconds(5);
  cfg.HeartbeatBody = std::move(heartbeat);
  cfg.HeartbeatEvery = std::chrono::milliseconds(30);
  return cfg;
}

// A twin with the gateway mounted at /ws, served by the HTTP front on a
// loopback port.
class GatewayTest : public ::testing::Test {
 protected:
  void Serve(WSGatewayConfig cfg) {
    TwinSpec spec;
    spec.Mounts.push_back(MountSpec{"/ws", [cfg](Server& s) { return NewWSGateway(s, cfg); }, false});
    twin_ = testing::MakeServer(std::move(spec));
    http_ = std::make_unique<HttpServer>([twin = twin_](const ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").ok());
    port_ = std::stoi(http_->Addr().substr(http_->Addr().rfind(':') + 1));
    http_->Start([](Error) {});
  }
  void SetUp() override { Serve(TestConfig()); }

  // A Beast client, with a read time-out so that no test hangs.
  std::unique_ptr<websocket::stream<tcp::socket>> Dial(const std::string& actor = "") {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(ioc_);
    tcp::resolver resolver(ioc_);
    asio::connect(ws->next_layer(), resolver.resolve("127.0.0.1", std::to_string(port_)));
    timeval tv{5, 0};
    ::setsockopt(ws->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws->set_option(websocket::stream_base::decorator([actor](websocket::request_type& req) {
      if (!actor.empty()) req.set("X-Tamsel-Actor", actor);
    }));
    ws->auto_fragment(false);
    ws->handshake("localhost", "/ws");
    return ws;
  }

  // A raw client past a handshake of its own.
  std::unique_ptr<RawConn> DialRaw() {
    auto c = std::make_unique<RawConn>(port_);
    c->Send("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(c->ReadUntil("\r\n\r\n"),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    return c;
  }

  std::string Read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buf;
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }

  // Waits (up to five seconds) for the registry to hold n connections.
  bool WaitForOpen(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (twin_->ws().list().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  asio::io_context ioc_;
  std::shared_ptr<Server> twin_;
  std::unique_ptr<HttpServer> http_;
  int port_ = 0;
};

TEST(GatewayHandshake, RefusesWhatItCannotUpgrade) {
  TwinSpec spec;
  spec.Mounts.push_back(MountSpec{"/ws", [](Server& s) { return NewWSGateway(s, TestConfig()); }, false});
  auto twin = testing::MakeServer(std::move(spec));
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {{}, 400, "websocket upgrade required\n"},
      {{{"Upgrade", "websocket"}}, 400, "websocket upgrade required\n"},
      {{{"Upgrade", "h2c"}, {"Sec-WebSocket-Key", "k"}}, 400, "websocket upgrade required\n"},
      // In-process, nobody can hand a connection over.
      {{{"Upgrade", "WebSocket"}, {"Sec-WebSocket-Key", "k"}}, 500, "hijack unsupported\n"},
  };
  for (const auto& c : cases) {
    Request req = testing::MakeRequest("GET", "/ws");
    for (const auto& [name, value] : c.headers) req.headers.Set(name, value);
    auto reply = testing::Serve(*twin, std::move(req));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(GatewayTest, BytesSentWithTheHandshakeAreNotLost) {
  RawConn c(port_);
  // The handshake and a masked ping in one write.
  std::string frame = "\x89\x83";
  frame += std::string("\x01\x02\x03\x04", 4);
  for (int i = 0; i < 3; ++i) frame += static_cast<char>("abc"[i] ^ "\x01\x02\x03\x04"[i]);
  c.Send("GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nSec-WebSocket-Key: a2V5\r\n\r\n" + frame);
  EXPECT_NE(c.ReadUntil("\r\n\r\n").find("101 Switching Protocols"), std::string::npos);
  EXPECT_EQ(c.ReadUntil("abc"), std::string("\x8a\x03" "abc", 5));
}

TEST_F(GatewayTest, FramesEitherWayAndTheConnectionEnds) {
  // Unmasked client frames are read too; a ping is answered with its payload.
  auto raw = DialRaw();
  raw->Send(std::string("\x89\x02hi", 4));
  EXPECT_EQ(raw->ReadUntil("hi"), std::string("\x8a\x02hi", 4));
  // Not JSON: an error reply in a text frame, and the connection stays.
  raw->Send(std::string("\x81\x01x", 3));
  const std::string reply = raw->ReadUntil(R"("type":"error"})");
  EXPECT_EQ(reply.substr(2), R"({"id":0,"msg":{"code":1,"msg":"Unable to process message"},"type":"error"})");
  // A close is echoed, then the connection ends.
  raw->Send(std::string("\x88\x02\x03\xe8", 4));
  EXPECT_EQ(raw->ReadUntil(std::string("\x03\xe8", 2)), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_TRUE(raw->Closed());

  struct Case {
    const char* name;
    std::string frame;
  } ends[] = {
      {"reserved opcode", std::string("\x83\x00", 2)},
      {"continuation", std::string("\x80\x00", 2)},
      // Announced, never sent: refused on its length alone.
      {"1,048,577 bytes", std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10)},
  };
  for (const auto& c : ends) {
    auto conn = DialRaw();
    conn->Send(c.frame);
    EXPECT_TRUE(conn->Closed()) << c.name;
  }
}

TEST_F(GatewayTest, LongestFrameIsReadAndLongRepliesUseTheLongerLengths) {
  auto ws = Dial();
  // A payload of exactly 1 MiB is read whole (and is no command).
  ws->write(asio::buffer(std::string(1 << 20, ' ')));
  EXPECT_EQ(Read(*ws), R"({"id":0,"msg":{"code":1,"msg":"Unable to process message"},"type":"error"})");
  // Server frames of 126 and 65,536 bytes, checked byte by byte.
  EXPECT_EQ(EncodeWsFrame(kWsOpText, std::string(126, 'a')).substr(0, 4), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(EncodeWsFrame(kWsOpText, std::string(65536, 'a')).substr(0, 10),
            std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
}

TEST_F(GatewayTest, RegistryNumbersConnectionsAndDropsThem) {
  auto a = Dial("ann");
  ASSERT_TRUE(WaitForOpen(1));
  a->close(websocket::close_code::normal);
  ASSERT_TRUE(WaitForOpen(0));
  // Ids follow registration, which two handshakes in flight may reach in
  // either order: b is registered before c is dialed.
  auto b = Dial();
  ASSERT_TRUE(WaitForOpen(1));
  auto c = Dial();
  ASSERT_TRUE(WaitForOpen(2));
  auto open = twin_->ws().list();
  EXPECT_EQ(open[0].id, 2);
  EXPECT_EQ(open[1].id, 3);
  EXPECT_EQ(open[0].actor, "member");

  auto listed = testing::Serve(*twin_, "GET", "/_tamsel/ws");
  EXPECT_NE(listed.body.find(R"("id":3)"), std::string::npos) << listed.body;
  auto dropped = testing::Serve(*twin_, "POST", "/_tamsel/ws-drop", R"({"id":2})");
  EXPECT_EQ(dropped.body, "{\"dropped\":1}\n");
  EXPECT_EQ(twin_->ws().list().size(), 1u);
  beast::flat_buffer buf;
  beast::error_code ec;
  b->read(buf, ec);
  EXPECT_TRUE(ec) << "a dropped connection ends";
}

TEST_F(GatewayTest, FrontShutdownEndsTakenOverConnections) {
  auto ws = Dial();
  ASSERT_TRUE(WaitForOpen(1));
  EXPECT_TRUE(http_->Shutdown(std::chrono::seconds(2)));
  beast::flat_buffer buf;
  beast::error_code ec;
  ws->read(buf, ec);
  EXPECT_TRUE(ec);
  EXPECT_TRUE(WaitForOpen(0));
}

TEST_F(GatewayTest, HeartbeatPingsAnIdleClient) {
  http_->Stop();
  Serve(TestConfig("hb"));
  auto raw = DialRaw();
  EXPECT_EQ(raw->ReadUntil("hb"), std::string("\x89\x02hb", 4));
  EXPECT_EQ(raw->ReadUntil("hb"), std::string("\x89\x02hb", 4));
}

}  // namespace
}  // namespace tamsel
