// The demo twin's WebSocket connections over real loopback sockets: the
// handshake, frames in both directions at the edges of their length forms
// and of the size limit, control frames, frames that end the connection,
// the registry's ids and the control plane's drop, and the heartbeat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/wsdemo/ws_demo_fixture.hpp"

namespace wsdemo::testing {
namespace {

namespace websocket = boost::beast::websocket;

using WsConnection = WsDemoTwin;

constexpr const char* kListCommand = R"({"id":3,"cmd":"list_subscriptions"})";
constexpr const char* kListReply = R"({"id":3,"msg":[],"type":"ok"})";

TEST_F(WsConnection, HandshakeAnswersTheSampleKey) {
  RawWs c(port_);
  EXPECT_EQ(c.Upgrade(kSampleKey),
            std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: ") +
                kSampleAccept + "\r\n\r\n");
}

// A handshake with Origin is one a browser page makes: it is served only
// when the page is of the twin's own site and the Host passes the control
// plane's rule. Without Origin (no browser) it is served whatever the Host.
TEST_F(WsConnection, HandshakeFromAnotherSiteIsRefused) {
  Start({{"TAMSEL_ALLOWED_HOSTS", "twin.test"}});
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  const std::string named = "twin.test:" + std::to_string(port_);
  const std::string local = "localhost:" + std::to_string(port_);
  const std::string crossSite =
      R"x({"message":"cross-site WebSocket handshake refused: the page's origin must be the twin's own host )x"
      R"x((an address, localhost or a name in TAMSEL_ALLOWED_HOSTS)"})x"
      "\n";
  struct Case {
    std::string host;
    std::string headers;
    std::string body;  // empty: upgraded
  };
  const std::vector<Case> cases = {
      {self, "", ""},
      {"evil.example", "", ""},
      {self, "Origin: http://" + self + "\r\n", ""},
      {local, "Origin: http://" + local + "\r\n", ""},
      {named, "Origin: http://" + named + "\r\n", ""},
      {self, "Origin: http://evil.example\r\n", crossSite},
      {self, "Origin: null\r\n", crossSite},
      {self, "Origin: http://127.0.0.1:1\r\n", crossSite},
      {self, "Origin: http://" + self + "\r\nOrigin: http://evil.example\r\n", crossSite},
      // A name made to resolve to this machine: same-origin, but unknown.
      {"evil.example:" + std::to_string(port_), "Origin: http://evil.example:" + std::to_string(port_) + "\r\n",
       R"({"message":"host \"evil.example\" is not allowed to open the WebSocket gateway; add it to TAMSEL_ALLOWED_HOSTS"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Host " + c.host + " " + c.headers);
    RawWs raw(port_);
    const std::string head = raw.Upgrade(kSampleKey, c.host, c.headers);
    if (c.body.empty()) {
      EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
      EXPECT_EQ(raw.Command(kListCommand), kListReply);
      continue;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403 ")) << head;
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_EQ(raw.Take(c.body.size()), c.body);
  }
}

TEST_F(WsConnection, BeastClientUpgrades) {
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  EXPECT_EQ(c.response.result_int(), 101);
  EXPECT_EQ(c.Command(kListCommand), kListReply);
}

// A list_subscriptions command padded to exactly `size` bytes.
std::string PaddedListCommand(size_t size) {
  std::string cmd = R"({"id":3,"cmd":"list_subscriptions","pad":")";
  cmd.append(size - cmd.size() - 2, 'x');
  return cmd + "\"}";
}

// The same command masked, unmasked, and in each length form a client may
// use, at the edges between them; each is read whole and answered.
TEST_F(WsConnection, MaskedAndUnmaskedFramesOfEveryLengthForm) {
  RawWs c(port_);
  ASSERT_NE(c.Upgrade(), "");
  for (const size_t size : {size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
    const std::string cmd = PaddedListCommand(size);
    for (const bool masked : {true, false}) {
      c.Send(ClientFrame(1, cmd, masked));
      const auto reply = c.ReadFrame();
      ASSERT_TRUE(reply) << size << (masked ? " masked" : " unmasked");
      EXPECT_EQ(reply->first, 0x81);
      EXPECT_FALSE(reply->masked);
      EXPECT_EQ(reply->payload, kListReply) << size << (masked ? " masked" : " unmasked");
    }
  }
}

// A payload of exactly the limit is read; one byte more is refused as soon
// as the length is known: the connection ends without a close frame, and
// before any byte of the payload was sent.
TEST_F(WsConnection, SizeLimitIsCheckedBeforeThePayload) {
  {
    RawWs c(port_);
    ASSERT_NE(c.Upgrade(), "");
    c.Send(ClientFrame(1, PaddedListCommand(1048576)));
    const auto reply = c.ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, kListReply);
    EXPECT_EQ(c.Command(kListCommand), kListReply);
  }
  struct Case {
    std::string header;
    const char* what;
  };
  const std::vector<Case> cases = {
      {ClientFrameHeader(1, 1048577, true) + "\x11\x22\x33\x44", "1,048,577 masked"},
      {ClientFrameHeader(1, 1048577, false), "1,048,577 unmasked"},
      {std::string("\x81\xFF\x80\x00\x00\x00\x00\x00\x00\x05", 10), "8-byte length with its top bit set"},
  };
  for (const Case& k : cases) {
    RawWs c(port_);
    ASSERT_NE(c.Upgrade(), "");
    c.Send(k.header);
    EXPECT_TRUE(c.Closed()) << k.what;
  }
}

// Server messages go out in the shortest length form, at each edge between
// forms; Beast reads them all.
TEST_F(WsConnection, ServerMessagesUseEachLengthForm) {
  RawWs raw(port_);
  ASSERT_NE(raw.Upgrade(), "");
  WsClient beast(port_);
  const std::string subscribe = R"({"id":1,"cmd":"subscribe","params":{"channels":["notes"],"keys":["*"]}})";
  const std::string subscribed = R"({"id":1,"msg":{"channel":"notes","sid":1},"type":"subscribed"})";
  EXPECT_EQ(raw.Command(subscribe), subscribed);
  EXPECT_EQ(beast.Command(subscribe), subscribed);

  auto envelope = [](const std::string& text, int64_t seq) {
    return R"({"msg":{"key":"k","text":")" + text + R"("},"seq":)" + std::to_string(seq) + R"(,"sid":1,"type":"note"})";
  };
  struct Case {
    size_t size;
    uint8_t lengthCode;
  };
  int64_t seq = 0;
  for (const Case& c : {Case{125, 125}, Case{126, 126}, Case{65535, 126}, Case{65536, 127}, Case{200000, 127}}) {
    ++seq;
    const std::string text(c.size - envelope("", seq).size(), 'n');
    Note("k", text);
    const auto frame = raw.ReadFrame();
    ASSERT_TRUE(frame) << c.size;
    EXPECT_EQ(frame->first, 0x81);
    EXPECT_FALSE(frame->masked);
    EXPECT_EQ(frame->lengthCode, c.lengthCode) << c.size;
    EXPECT_EQ(frame->payload.size(), c.size);
    EXPECT_EQ(frame->payload, envelope(text, seq)) << c.size;
    EXPECT_EQ(beast.Read(), envelope(text, seq)) << c.size;
  }
}

TEST_F(WsConnection, PingIsAnsweredWithItsPayload) {
  RawWs raw(port_);
  ASSERT_NE(raw.Upgrade(), "");
  raw.Send(ClientFrame(9, "abc"));
  auto pong = raw.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, "abc");
  raw.Send(ClientFrame(9, "", false));
  pong = raw.ReadFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->first, 0x8A);
  EXPECT_EQ(pong->payload, "");

  WsClient beast(port_);
  beast.Ping("xyz");
  EXPECT_EQ(beast.Command(kListCommand), kListReply);
  ASSERT_EQ(beast.controls.size(), 1u);
  EXPECT_EQ(beast.controls[0].kind, websocket::frame_type::pong);
  EXPECT_EQ(beast.controls[0].payload, "xyz");
}

TEST_F(WsConnection, CloseIsEchoedAndEndsTheConnection) {
  RawWs c(port_);
  ASSERT_NE(c.Upgrade(), "");
  const std::string payload = std::string("\x03\xE8", 2) + "bye";
  c.Send(ClientFrame(8, payload));
  const auto echoed = c.ReadFrame();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->first, 0x88);
  EXPECT_EQ(echoed->payload, payload);
  EXPECT_TRUE(c.Closed());
}

// A reserved opcode or a continuation ends the connection without a close
// frame; a pong changes nothing; a frame split across writes is read whole.
TEST_F(WsConnection, FramesThatEndTheConnection) {
  for (const uint8_t opcode : {uint8_t{3}, uint8_t{0}, uint8_t{11}, uint8_t{15}}) {
    RawWs c(port_);
    ASSERT_NE(c.Upgrade(), "");
    c.Send(ClientFrame(10, "pong"));
    const std::string cmd = ClientFrame(1, kListCommand);
    c.Send(cmd.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Send(cmd.substr(3));
    const auto reply = c.ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, kListReply);
    c.Send(ClientFrame(opcode, "x"));
    EXPECT_TRUE(c.Closed()) << "opcode " << int(opcode);
  }
}

// A fragmented message is not put together: its first fragment is handled
// alone, and the continuation ends the connection.
TEST_F(WsConnection, FragmentsAreNotReassembled) {
  RawWs c(port_);
  ASSERT_NE(c.Upgrade(), "");
  std::string first = ClientFrame(1, kListCommand);
  first[0] = 0x01;  // final bit clear
  c.Send(first);
  const auto reply = c.ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, kListReply);
  c.Send(ClientFrame(0, "more"));
  EXPECT_TRUE(c.Closed());
}

TEST_F(WsConnection, IdsAreHandedOutInOrderAndNeverReused) {
  {
    WsClient a(port_, "alice");
    WsClient b(port_);
    ASSERT_TRUE(a.open() && b.open());
    EXPECT_EQ(AwaitConnectionIds({1, 2}), (std::vector<int64_t>{1, 2}));
    const json::value listed = Control("GET", "/_tamsel/ws").JSON();
    const json::array& conns = listed.at("connections").as_array();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0].at("actor"), "alice");
    EXPECT_EQ(conns[1].at("actor"), "member");
  }
  EXPECT_EQ(AwaitConnectionIds({}), std::vector<int64_t>{});
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  EXPECT_EQ(AwaitConnectionIds({3}), (std::vector<int64_t>{3}));
}

TEST_F(WsConnection, DropShutsConnectionsDown) {
  WsClient a(port_);
  WsClient b(port_);
  RawWs c(port_);
  ASSERT_NE(c.Upgrade(), "");
  ASSERT_EQ(AwaitConnectionIds({1, 2, 3}), (std::vector<int64_t>{1, 2, 3}));

  Reply r = Control("POST", "/_tamsel/ws-drop", R"({"id":2})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"dropped\":1}\n");
  EXPECT_EQ(b.Read().rfind("<error", 0), 0u);
  EXPECT_EQ(AwaitConnectionIds({1, 3}), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(a.Command(kListCommand), kListReply);

  r = Control("POST", "/_tamsel/ws-drop", "{}");
  EXPECT_EQ(r.body, "{\"dropped\":2}\n");
  EXPECT_EQ(a.Read().rfind("<error", 0), 0u);
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(AwaitConnectionIds({}), std::vector<int64_t>{});
}

// With a short period, an idle client is sent pings with the payload "hb",
// again and again.
TEST_F(WsConnection, HeartbeatPingsAnIdleClient) {
  Start({{"TAMSEL_WS_HEARTBEAT_MS", "50"}});
  RawWs raw(port_);
  ASSERT_NE(raw.Upgrade(), "");
  for (int i = 0; i < 3; ++i) {
    const auto ping = raw.ReadFrame();
    ASSERT_TRUE(ping) << i;
    EXPECT_EQ(ping->first, 0x89);
    EXPECT_EQ(ping->payload, "hb");
  }
  WsClient beast(port_);
  EXPECT_TRUE(beast.AwaitControl(websocket::frame_type::ping, "hb"));
}

}  // namespace
}  // namespace wsdemo::testing
