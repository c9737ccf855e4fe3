// A connection the HTTP front has handed over (Exchange::TakeOver): the
// socket, on a strand of its own in the front's thread pool, and what the
// front had read past the request. The front forgets it, but its shutdown
// still reaches it through the closer registered here.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tamsel {

struct TakenConnection {
  boost::asio::ip::tcp::socket socket;
  std::string buffered;  // bytes the client sent after the request
  std::string remote;    // host:port of the client
  // Registers `close`, which the front calls (from any thread) when it shuts
  // down; the registration lasts as long as the returned handle.
  std::function<std::shared_ptr<void>(std::function<void()> close)> onFrontShutdown;
};

}  // namespace tamsel
