#include "runtime/ws/connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <utility>

#include "runtime/ws/frame.hpp"
#include "runtime/ws/registry.hpp"

namespace tamsel {

namespace asio = boost::asio;

namespace {

// A connection polls only while less than this waits to be written, and
// takes from the log only what fits under it: a client that stops or slows
// reading lets its events wait in the egress log instead of in memory here.
constexpr size_t kPollHighWater = 64 << 10;
// Nor does it read further commands while this much of their replies waits.
constexpr size_t kReadHighWater = 1 << 20;

}  // namespace

WsConnection::WsConnection(Setup setup, std::shared_ptr<TakenConnection> taken)
    : setup_(std::move(setup)),
      taken_(std::move(taken)),
      socket_(taken_->socket),
      poll_(socket_.get_executor()),
      heartbeat_(socket_.get_executor()) {}

WsConnection::~WsConnection() { Unregister(); }

void WsConnection::Unregister() {
  if (const int64_t id = id_.exchange(0); id != 0) setup_.registry.remove(id);
}

void WsConnection::Start(const std::string& accept) {
  // A close from the front's shutdown may come from any thread: it is
  // carried to the strand, and finds nothing to do once the connection has
  // gone.
  if (taken_->onFrontShutdown) {
    frontCloser_ = taken_->onFrontShutdown([weak = weak_from_this(), ex = socket_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->Shutdown();
      });
    });
  }
  auto reply = std::make_shared<std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n");
  asio::async_write(socket_, asio::buffer(*reply),
                    [self = shared_from_this(), reply](boost::system::error_code ec, size_t) {
                      if (ec) return self->Shutdown();
                      self->Open();
                    });
}

void WsConnection::Open() {
  if (done_) return;
  // The subscriptions' fan-out starts at the log head of this moment.
  subs_ = std::make_unique<WsSubscriptions>(setup_.cfg, setup_.world, setup_.actor,
                                            [this](std::string text) { Queue(EncodeWsFrame(kWsOpText, text)); });
  WsConnHooks hooks;
  hooks.remote = taken_->remote;
  hooks.actor = setup_.actor;
  hooks.openedAt = std::chrono::system_clock::now();
  hooks.subscriptions = [weak = weak_from_this()]() -> size_t {
    auto self = weak.lock();
    return self && self->subs_ ? self->subs_->count() : 0;
  };
  // A drop leaves the registry at once; the strand closes the connection
  // right after.
  hooks.shutdown = [weak = weak_from_this(), ex = socket_.get_executor()] {
    auto self = weak.lock();
    if (!self) return;
    self->Unregister();
    asio::post(ex, [self] { self->Shutdown(); });
  };
  id_ = setup_.registry.add(std::move(hooks));
  ArmPoll();
  ArmHeartbeat();
  in_ = std::move(taken_->buffered);
  if (!HandleFrames()) return;
  ReadMore();
}

void WsConnection::ReadMore() {
  if (done_ || reading_ || outBytes_ >= kReadHighWater) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(readBuf_), [self = shared_from_this()](boost::system::error_code ec,
                                                                               size_t n) {
    self->reading_ = false;
    if (ec) return self->Shutdown();
    self->OnRead(n);
  });
}

void WsConnection::OnRead(size_t n) {
  if (done_) return;
  in_.append(readBuf_.data(), n);
  if (!HandleFrames()) return;
  ReadMore();
}

bool WsConnection::HandleFrames() {
  while (!done_ && !closeAfterWrites_) {
    WsFrameParse parsed = ParseWsFrame(in_);
    if (parsed.kind == WsFrameParse::Kind::NeedMore) return true;
    if (parsed.kind == WsFrameParse::Kind::TooLarge) {
      Shutdown();
      return false;
    }
    WsFrame& frame = parsed.frame;
    in_.erase(0, frame.consumed);
    switch (frame.opcode) {
      case kWsOpText:
      case kWsOpBinary:
        subs_->handleCommand(frame.payload);
        break;
      case kWsOpClose:
        // The close is echoed, and the connection ends once it is out.
        Queue(EncodeWsFrame(kWsOpClose, frame.payload));
        closeAfterWrites_ = true;
        if (!writing_) Shutdown();
        return false;
      case kWsOpPing:
        Queue(EncodeWsFrame(kWsOpPong, frame.payload));
        break;
      case kWsOpPong:
        break;
      default:
        // A continuation (fragments are not reassembled) or a reserved
        // opcode ends the connection without a close frame.
        Shutdown();
        return false;
    }
  }
  return !done_;
}

void WsConnection::Queue(std::string frame) {
  if (done_) return;
  outBytes_ += frame.size();
  out_.push_back(std::move(frame));
  if (!writing_) WriteNext();
}

void WsConnection::WriteNext() {
  if (done_) return;
  if (out_.empty()) {
    writing_ = false;
    if (closeAfterWrites_) return Shutdown();
    ReadMore();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_.front()), [self = shared_from_this()](boost::system::error_code ec,
                                                                                      size_t) {
    if (self->done_) return;
    if (ec) return self->Shutdown();
    self->outBytes_ -= self->out_.front().size();
    self->out_.pop_front();
    self->WriteNext();
  });
}

void WsConnection::ArmPoll() {
  const auto period = setup_.cfg->Poll.count() > 0 ? setup_.cfg->Poll : std::chrono::milliseconds(20);
  poll_.expires_after(period);
  poll_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->done_) return;
    if (self->outBytes_ < kPollHighWater) self->subs_->poll(kPollHighWater - self->outBytes_);
    self->ArmPoll();
  });
}

void WsConnection::ArmHeartbeat() {
  const WSGatewayConfig& cfg = *setup_.cfg;
  if (cfg.HeartbeatBody.empty() || cfg.HeartbeatEvery.count() <= 0) return;
  heartbeat_.expires_after(cfg.HeartbeatEvery);
  heartbeat_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || self->done_) return;
    self->Queue(EncodeWsFrame(kWsOpPing, self->setup_.cfg->HeartbeatBody));
    self->ArmHeartbeat();
  });
}

void WsConnection::Shutdown() {
  if (done_) return;
  done_ = true;
  poll_.cancel();
  heartbeat_.cancel();
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  out_.clear();
  outBytes_ = 0;
  Unregister();
  frontCloser_.reset();
}

}  // namespace tamsel
