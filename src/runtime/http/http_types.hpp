// The runtime's own view of an HTTP exchange, free of any network library:
// headers with case-insensitive names, the request as the front decoded it,
// and a buffered reply that the front writes out once the exchange finishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper-cased, the rest lower-cased. A name holding a space or a byte
// outside the token characters is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header map keyed by canonical name; a name may carry several values, kept in
// the order they arrived. Iteration is in ascending order of canonical names.
class Headers {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value, or the empty text when the header is absent.
  std::string Get(std::string_view name) const;
  // Every value, or nullptr when the header is absent.
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  bool empty() const { return map_.empty(); }

  const Map& map() const { return map_; }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

struct Request {
  std::string method;
  std::string target;    // the request target as received
  std::string path;      // the target's path, percent-decoded
  std::string rawQuery;  // the target's query, without "?", undecoded
  Headers headers;
  std::string host;
  bool tls = false;
  std::string body;
  std::string remoteAddr;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
};

// The three reply operations every writer offers.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, sending status 200 first when none was sent.
  virtual void Write(std::string_view bytes) = 0;
  // Write, handing the bytes over: a writer that buffers keeps a whole
  // body without copying it.
  virtual void WriteOwned(std::string bytes) { Write(bytes); }
};

// A reply collected in memory.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& Header() override { return committed_ ? discarded_ : headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  void WriteOwned(std::string bytes) override;

  // 0 until a status is sent.
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  Headers& mutableHeaders() { return headers_; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }

 private:
  Headers headers_;
  Headers discarded_;
  std::string body_;
  int status_ = 0;
  bool committed_ = false;
};

// Runs a function later on a stream's own sequence. Safe to call from any
// thread at any time, also after the stream or the server has gone (the
// function is then dropped unrun).
using StreamPoster = std::function<void(std::function<void()>)>;

// The body of a streamed reply (an event stream), sent piece by piece after
// the head for as long as the client stays and the server runs. Every call
// but poster() is made on the stream's sequence: from the start callback or
// from a function handed to the poster.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // The poster of this stream's sequence.
  virtual StreamPoster poster() const = 0;
  // Queues bytes for the client; ignored once the stream has ended.
  virtual void Write(std::string bytes) = 0;
  // Bytes queued and not yet sent.
  virtual size_t Pending() const = 0;
  // fn runs each time every queued byte has been sent.
  virtual void OnDrained(std::function<void()> fn) = 0;
  // Sends `bytes` every `period` while nothing else waits to be sent, so
  // that proxies keep a quiet stream open.
  virtual void KeepAlive(std::chrono::milliseconds period, std::string bytes) = 0;
  // fn runs once when the stream ends: the client went, End was called, or
  // the server shuts down.
  virtual void OnEnd(std::function<void()> fn) = 0;
  // Ends the stream once what is queued has been sent.
  virtual void End() = 0;
};

// Receives the sink once the head of a streamed reply is on its way.
using StreamStart = std::function<void(const std::shared_ptr<StreamSink>&)>;

// A connection the HTTP front hands over to whoever serves its request (a
// WebSocket after its handshake); defined in http/taken_connection.hpp.
struct TakenConnection;
// Receives the connection once the front has let it go; null when it could
// not be handed over (the client had gone).
using TakeOverFn = std::function<void(std::shared_ptr<TakenConnection>)>;

// One request in flight. Whoever serves it calls Finish when the reply is
// complete; an exchange dropped without Finish finishes when destroyed, so a
// connection can never wait forever for a reply.
class Exchange {
 public:
  using FinishFn = std::function<void(Exchange&)>;

  Exchange() = default;
  explicit Exchange(Request req) : request(std::move(req)) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    try {
      Finish();
    } catch (...) {
      // A destructor must not throw; the reply is lost, the process is not.
    }
  }

  void OnFinish(FinishFn fn) { onFinish_ = std::move(fn); }
  void Finish();
  bool finished() const { return finished_; }

  // Makes the reply a stream: Finish sends the response's status and
  // headers as the head, with no length, and `start` then receives the sink
  // that carries the body. Set before Finish.
  void StreamBody(StreamStart start) { stream_ = std::move(start); }
  const StreamStart& stream() const { return stream_; }
  // Makes the reply's body of known length arrive through a sink, as the
  // client reads it: Finish sends the head a buffered reply of `length`
  // bytes would have (Content-Length, the connection kept as for it), and
  // `start` then receives the sink, which is given exactly `length` bytes
  // and then ended. A HEAD request gets the head alone; `start` never runs.
  // Set before Finish, instead of StreamBody.
  void SizedBody(uint64_t length, StreamStart start) {
    stream_ = std::move(start);
    bodyLength_ = length;
  }
  // The length given to SizedBody; nothing for a stream of unknown length.
  std::optional<uint64_t> bodyLength() const { return bodyLength_; }

  // Whether the connection can be handed over: the HTTP front allows it; an
  // exchange made in-process cannot.
  bool CanTakeOver() const { return canTakeOver_; }
  void AllowTakeOver() { canTakeOver_ = true; }
  // Makes Finish hand the connection over instead of replying: nothing of
  // the response is sent, and `fn` receives the connection with the bytes
  // the client sent after the request. Set before Finish, only when
  // CanTakeOver.
  void TakeOver(TakeOverFn fn) { takeOver_ = std::move(fn); }
  const TakeOverFn& takeOver() const { return takeOver_; }

  Request request;
  BufferedResponse response;

 private:
  FinishFn onFinish_;
  StreamStart stream_;
  std::optional<uint64_t> bodyLength_;
  TakeOverFn takeOver_;
  bool canTakeOver_ = false;
  bool finished_ = false;
};

using ExchangePtr = std::shared_ptr<Exchange>;

// A handler of whole exchanges: mounts and the server's ServeHTTP.
using HttpHandler = std::function<void(const ExchangePtr&)>;

// Go's net/http status texts ("Not Found"); the empty text for unknown codes.
std::string_view StatusText(int status);

}  // namespace tamsel
