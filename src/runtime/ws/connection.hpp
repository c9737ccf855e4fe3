// One open WebSocket: the connection taken over from the HTTP front after
// the handshake, served on its own strand. It reads frames and hands each
// command to its subscriptions, answers pings and closes, queues every
// outgoing frame for one write at a time, and on timers polls the egress log
// for its subscriptions and sends heartbeats. Nothing blocks a thread: a
// client that stops reading only stops its own polling, each poll takes only
// what fits under the connection's mark, and events wait in the egress log,
// bounded by its retention.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "runtime/http/taken_connection.hpp"
#include "runtime/ws/gateway_config.hpp"
#include "runtime/ws/subscriptions.hpp"

namespace tamsel {

class WsRegistry;

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  struct Setup {
    std::shared_ptr<const WSGatewayConfig> cfg;
    WsWorldPort world;
    WsRegistry& registry;
    std::string actor;
  };

  WsConnection(Setup setup, std::shared_ptr<TakenConnection> taken);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Writes the 101 reply with the accept value; once it is out, registers
  // the connection and starts reading, polling and the heartbeat.
  void Start(const std::string& accept);

 private:
  void Open();
  void ReadMore();
  void OnRead(size_t n);
  // Handles every whole frame buffered; false once the connection ended.
  bool HandleFrames();
  void Queue(std::string frame);
  void WriteNext();
  void ArmPoll();
  void ArmHeartbeat();
  // Raises done, closes the socket and unregisters, once.
  void Shutdown();
  void Unregister();

  Setup setup_;
  std::shared_ptr<TakenConnection> taken_;
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer poll_;
  boost::asio::steady_timer heartbeat_;
  std::unique_ptr<WsSubscriptions> subs_;
  std::shared_ptr<void> frontCloser_;
  // The registry id while registered, else 0; a drop from the control plane
  // unregisters from another thread.
  std::atomic<int64_t> id_{0};

  // Everything below is touched only on the connection's strand.
  std::string in_;  // bytes read and not yet framed
  std::array<char, 16384> readBuf_{};
  bool reading_ = false;
  std::deque<std::string> out_;  // frames queued; the front one is being written
  size_t outBytes_ = 0;
  bool writing_ = false;
  bool closeAfterWrites_ = false;
  bool done_ = false;
};

}  // namespace tamsel
