// The HTTP/1.1 front: a listener and its connections on one io_context run by
// a small pool of threads. Each request is handed whole (body included) to
// the handler as an Exchange; its reply is written when the exchange
// finishes, so a waiting request holds no thread. Keep-alive and pipelined
// requests are answered in order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "runtime/base/result.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/network/delayer.hpp"

namespace tamsel {

struct HttpLimits {
  size_t headerBytes = 1 << 20;  // a larger header block is answered 431
  size_t bodyBytes = 64 << 20;   // a larger body is answered 413
  size_t methodBytes = 32;       // a longer method is answered 501
};

class HttpServer {
 public:
  // threads == 0 means one per two of the cores the process may use
  // (UsableCPUs), at least one.
  explicit HttpServer(HttpHandler handler, unsigned threads = 0, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (":8080" is every interface). The error
  // reads like "listen tcp :8080: bind: address already in use"; an address
  // in use is of the kind FailedPrecondition, every other failure
  // InvalidArgument.
  Status Listen(const std::string& addr);

  // The listener's address as host:port ("[::]:8080", "127.0.0.1:41234").
  std::string Addr() const;

  // Starts accepting and serving. `ended` is called once if serving ends on
  // its own (the listener failed), with the error.
  void Start(std::function<void(Error)> ended);

  // Stops accepting, closes idle connections and lets requests in progress
  // finish; true when every connection closed before the deadline. Past it,
  // the connections still open are closed, taking at most a quarter second
  // more, and the answer is false.
  bool Shutdown(std::chrono::milliseconds deadline);

  // Stops serving at once: no handler runs after it returns. Call it from a
  // thread outside the pool.
  void Stop();

  // A delayer on this server's timers, for shaped serving: a wait holds no
  // thread, and what follows it runs on the pool. Once the server is
  // destroyed, the delayer drops every wait unrun.
  std::shared_ptr<Delayer> MakeDelayer();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel
