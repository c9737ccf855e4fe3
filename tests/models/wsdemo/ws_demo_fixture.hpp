// The demo streaming twin booted into its empty world and served by the real
// HTTP front on a loopback port, with two kinds of WebSocket client: Beast's
// (for what a well-behaved client sends) and a raw one that writes frames
// byte by byte (for what Beast refuses to send: unmasked frames, reserved
// opcodes, lengths past the limit). Every wait is bounded, so a gateway that
// never answers fails the test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "models/wsdemo/demo.hpp"
#include "runtime/http/server.hpp"
#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace wsdemo::testing {

namespace json = tamsel::json;
using tamsel::testing::Reply;

// How long any one wait on the network may take before the test gives up.
inline constexpr std::chrono::seconds kWait{5};

// The example key of RFC 6455 and its accept value.
inline constexpr const char* kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr const char* kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A WebSocket client on Beast, driven on its own io_context one operation at
// a time; every operation is given kWait to complete.
class WsClient {
 public:
  struct Control {
    boost::beast::websocket::frame_type kind;
    std::string payload;
  };

  // Connects to /ws and upgrades; a non-empty actor is sent as
  // X-Tamsel-Actor with the upgrade request.
  explicit WsClient(int port, std::string actor = "") {
    namespace websocket = boost::beast::websocket;
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view payload) {
      controls.push_back(Control{kind, std::string(payload)});
    });
    ws_.set_option(websocket::stream_base::decorator([actor](websocket::request_type& req) {
      if (!actor.empty()) req.set("X-Tamsel-Actor", actor);
    }));
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
    boost::system::error_code ec = run([&](auto done) { ws_.next_layer().async_connect(to, done); });
    EXPECT_FALSE(ec) << "connect: " << ec.message();
    if (ec) return;
    ec = run([&](auto done) { ws_.async_handshake(response, "127.0.0.1", "/ws", done); });
    EXPECT_FALSE(ec) << "handshake: " << ec.message();
    open_ = !ec;
  }
  ~WsClient() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    ioc_.restart();
    ioc_.run_for(kWait);
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool open() const { return open_; }

  void Send(std::string_view text) {
    const boost::system::error_code ec =
        run([&](auto done) { ws_.async_write(boost::asio::buffer(text.data(), text.size()), done); });
    EXPECT_FALSE(ec) << "write: " << ec.message();
  }
  void Ping(std::string_view payload) {
    boost::beast::websocket::ping_data data;
    data.assign(payload.data(), payload.size());
    const boost::system::error_code ec = run([&](auto done) { ws_.async_ping(data, done); });
    EXPECT_FALSE(ec) << "ping: " << ec.message();
  }

  // The next message as text; "<error: ...>" when the connection ended or
  // nothing came within kWait.
  std::string Read() {
    if (!reading_) startRead();
    if (!runUntil([this] { return !reading_; })) return "<error: nothing within the wait>";
    return std::move(message_);
  }
  // Several messages in a row.
  std::vector<std::string> Read(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Read());
    return out;
  }
  // Sends a command and reads its one reply.
  std::string Command(std::string_view text) {
    Send(text);
    return Read();
  }
  // Waits (reading) until a control frame of the kind with the payload has
  // come; a message that arrives meanwhile is left for the next Read.
  bool AwaitControl(boost::beast::websocket::frame_type kind, std::string_view payload) {
    auto seen = [&] {
      for (const Control& c : controls) {
        if (c.kind == kind && c.payload == payload) return true;
      }
      return false;
    };
    if (seen()) return true;
    if (!reading_) startRead();
    return runUntil([&] { return seen() || !reading_; }) && seen();
  }

  boost::beast::websocket::response_type response;
  std::vector<Control> controls;

 private:
  void startRead() {
    reading_ = true;
    buffer_.clear();
    ws_.async_read(buffer_, [this](boost::system::error_code ec, size_t) {
      reading_ = false;
      message_ = ec ? "<error: " + ec.message() + ">" : boost::beast::buffers_to_string(buffer_.data());
    });
  }

  // Runs the io_context until the condition holds or kWait has passed.
  bool runUntil(const std::function<bool()>& done) {
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      if (ioc_.run_one_until(deadline) == 0) return done();
    }
    return true;
  }

  // Starts one operation and runs it to completion; on time-out the socket
  // is closed, which ends the operation.
  template <class Start>
  boost::system::error_code run(Start start) {
    std::optional<boost::system::error_code> result;
    start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
    if (!runUntil([&] { return result.has_value(); })) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      runUntil([&] { return result.has_value(); });
      return boost::asio::error::timed_out;
    }
    return *result;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  bool open_ = false;
  std::string message_;
};

// The header of a client frame carrying `length` bytes, up to its masking
// key: final bit set, the length in its shortest form. Written here, apart
// from the gateway's own codec, so that each checks the other.
inline std::string ClientFrameHeader(uint8_t opcode, uint64_t length, bool masked) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  if (length <= 125) {
    out.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
  return out;
}

// A whole client frame, masked with a fixed key unless `masked` is false.
inline std::string ClientFrame(uint8_t opcode, std::string_view payload, bool masked = true) {
  static constexpr char kKey[4] = {'\x11', '\x22', '\x33', '\x44'};
  std::string out = ClientFrameHeader(opcode, payload.size(), masked);
  if (!masked) return out.append(payload);
  out.append(kKey, 4);
  for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ kKey[i % 4]));
  return out;
}

// A raw loopback connection that upgrades by hand and reads the server's
// frames byte by byte; every read gives up after kWait.
class RawWs {
 public:
  struct Frame {
    uint8_t first = 0;    // final bit, reserved bits and opcode, as sent
    uint8_t lengthCode = 0;  // the low 7 bits of the second byte
    bool masked = false;
    std::string payload;

    uint8_t opcode() const { return first & 0x0F; }
  };

  explicit RawWs(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(kWait.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawWs() { ::close(fd_); }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  // Sends an upgrade request for /ws with the key, the Host and any further
  // header lines (each ending in CR LF); returns the reply's head, up to and
  // including its empty line ("" when none came).
  std::string Upgrade(std::string_view key = kSampleKey, std::string_view host = "127.0.0.1",
                      std::string_view extraHeaders = "") {
    Send("GET /ws HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
         std::string(key) + "\r\n" + std::string(extraHeaders) + "\r\n");
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return "";
    }
    std::string head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return head;
  }

  // The next n bytes the server sent (fewer when the connection ended or
  // kWait passed first): the body of a reply that refused the upgrade.
  std::string Take(size_t n) {
    need(n);
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next frame the server sent; nullopt when the connection ended (or
  // nothing came within kWait) before a whole frame arrived.
  std::optional<Frame> ReadFrame() {
    if (!need(2)) return std::nullopt;
    Frame f;
    f.first = static_cast<uint8_t>(buf_[0]);
    f.masked = (static_cast<uint8_t>(buf_[1]) & 0x80) != 0;
    f.lengthCode = static_cast<uint8_t>(buf_[1]) & 0x7F;
    size_t header = 2;
    uint64_t length = f.lengthCode;
    const size_t extra = f.lengthCode == 126 ? 2 : f.lengthCode == 127 ? 8 : 0;
    if (!need(header + extra)) return std::nullopt;
    if (extra > 0) {
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<uint8_t>(buf_[header + i]);
      header += extra;
    }
    if (!need(header + length)) return std::nullopt;
    f.payload = buf_.substr(header, length);
    buf_.erase(0, header + length);
    return f;
  }

  // Sends a command as a masked text frame and returns the payload of the
  // next frame ("<none>" when none came).
  std::string Command(std::string_view text) {
    Send(ClientFrame(1, text));
    const std::optional<Frame> reply = ReadFrame();
    return reply ? reply->payload : "<none>";
  }

  // True when the server ended the connection without sending anything
  // more; false when bytes came or the connection stayed open for kWait.
  bool Closed() {
    if (!buf_.empty()) return false;
    char tmp[1];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) buf_.push_back(tmp[0]);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }

 private:
  bool fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool need(size_t n) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

class WsDemoTwin : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void TearDown() override {
    if (http_) http_->Stop();
  }

  // Builds and boots the twin under the given environment and serves it.
  void Start(std::map<std::string, std::string> env) {
    if (http_) http_->Stop();
    http_.reset();
    twin_ = wsdemo::newTwin(twinapi::TwinSpec{}, tamsel::testing::FakeEnv(std::move(env)));
    ::testing::internal::CaptureStderr();  // the boot's "world loaded" line
    const tamsel::Status booted = tamsel::Boot(*twin_, {});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(booted.ok()) << booted.message();
    std::shared_ptr<tamsel::Server> twin = twin_;
    http_ = std::make_unique<tamsel::HttpServer>([twin](const tamsel::ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2);
    ASSERT_TRUE(http_->Listen("127.0.0.1:0").ok());
    port_ = std::stoi(http_->Addr().substr(http_->Addr().rfind(':') + 1));
    http_->Start([](tamsel::Error) {});
  }

  // A JSON request to the twin, as the actor when one is given.
  Reply Post(const std::string& path, const std::string& body, const std::string& actor = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
    if (!actor.empty()) headers.emplace_back("X-Tamsel-Actor", actor);
    return tamsel::testing::Serve(*twin_, "POST", path, body, std::move(headers));
  }
  void OpenMarket(const std::string& ticker) {
    const Reply r = Post("/markets", R"({"ticker":")" + ticker + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  void Note(const std::string& key, const std::string& text) {
    const Reply r = Post("/notes", R"({"key":")" + key + R"(","text":")" + text + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  Reply Control(const std::string& method, const std::string& path, const std::string& body = "") {
    return tamsel::testing::Serve(*twin_, method, path, body, {{"Content-Type", "application/json"}});
  }

  // The ids of the open connections, as the control plane lists them.
  std::vector<int64_t> ConnectionIds() {
    std::vector<int64_t> ids;
    const json::value listed = Control("GET", "/_tamsel/ws").JSON();
    const json::value* conns = listed.is_object() ? listed.get_object().if_contains("connections") : nullptr;
    if (conns == nullptr || !conns->is_array()) {
      ADD_FAILURE() << "no connection list: " << json::serialize(listed);
      return ids;
    }
    for (const json::value& c : conns->get_array()) ids.push_back(c.at("id").to_number<int64_t>());
    return ids;
  }
  // Waits up to kWait for the list of open connections to be `want`.
  std::vector<int64_t> AwaitConnectionIds(const std::vector<int64_t>& want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::vector<int64_t> ids = ConnectionIds();
    while (ids != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ids = ConnectionIds();
    }
    return ids;
  }

  std::shared_ptr<twinapi::Server> twin_;
  std::unique_ptr<tamsel::HttpServer> http_;
  int port_ = 0;
};

}  // namespace wsdemo::testing
