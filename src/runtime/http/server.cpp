#include "runtime/http/server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/base/cpus.hpp"
#include "runtime/base/log.hpp"
#include "runtime/base/text.hpp"
#include "runtime/http/reply_head.hpp"
#include "runtime/http/request_parser.hpp"
#include "runtime/http/taken_connection.hpp"

namespace tamsel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using BeastResponse = http::response<http::string_body>;

// Fills path, query and host from the request target; false when the target
// is malformed.
bool SplitTarget(std::string_view target, Request& req) {
  if (target == "*") {
    req.path = "*";
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    const size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    auto pct = boost::urls::make_pct_string_view(path);
    if (pct.has_error()) return false;
    req.path = pct->decode();
    return true;
  }
  auto url = boost::urls::parse_absolute_uri(target);
  if (url.has_error()) return false;
  auto path = url->path();
  req.path = path.empty() ? "/" : std::string(path);
  if (url->has_query()) req.rawQuery = std::string(url->encoded_query());
  if (url->has_authority()) req.host = std::string(url->encoded_authority());
  return true;
}

// Once at least this many connections have closed, and at least half of
// those open at the peak, the memory they held is given back to the system.
constexpr size_t kTrimAfterCloses = 256;

// How long a shutdown past its deadline waits for the connections it closes.
constexpr std::chrono::milliseconds kForcedCloseBound{250};

// Returns the allocator's free pages to the system. glibc keeps what freed
// connections held in its heaps (one per thread) and gives back only the
// top of each on its own.
void GiveMemoryBack() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EINTR:
    case EAGAIN:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

// The way into a stream's strand from other threads. The executor is dropped
// when the stream ends or its connection goes, so that nothing is posted to
// a strand that is gone.
struct PostGate {
  std::mutex mu;
  std::optional<asio::any_io_executor> ex;
};

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// The listener runs on a context and a thread of its own, the connections
// on the pool's. The socket layer keeps a small record for every connection
// it has seen, made by the thread that accepts it and kept for reuse after
// the connection closes; made among the connections' own allocations, those
// records would pin most of the memory the connections gave back.
//
// The contexts and everything bound to them are torn down in a fixed order:
// threads joined, the acceptor and its timer closed, the listener's context,
// then the connections' context, whose destruction drops the handlers still
// queued and with them the sessions (which unregister themselves from
// `sessions`, still alive at that point).
struct HttpServer::Impl {
  class Session;

  Impl(HttpHandler h, unsigned threads, HttpLimits l) : handler(std::move(h)), limits(l), threadCount(threads) {
    ioc.emplace(static_cast<int>(threads));
    acceptIoc.emplace(1);
    acceptor.emplace(acceptIoc->get_executor());
    retryTimer.emplace(acceptIoc->get_executor());
    delayGate->ex.emplace(ioc->get_executor());
  }

  ~Impl() {
    stopped = true;
    shuttingDown = true;
    ioc->stop();
    acceptIoc->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    if (acceptThread.joinable()) acceptThread.join();
    {
      // Waits started from now on are dropped; those already queued go with
      // the context, unrun.
      std::lock_guard<std::mutex> lock(delayGate->mu);
      delayGate->ex.reset();
    }
    retryTimer.reset();
    acceptor.reset();
    acceptIoc.reset();
    ioc.reset();
  }

  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void AddSession(uint64_t id, const std::shared_ptr<Session>& s);
  void RemoveSession(uint64_t id);
  // Registers a taken-over connection's closer until the handle goes.
  std::shared_ptr<void> AddCloser(std::function<void()> close);

  HttpHandler handler;
  HttpLimits limits;
  unsigned threadCount;
  std::mutex sessionsMu;
  std::condition_variable sessionsCv;
  std::map<uint64_t, std::weak_ptr<Session>> sessions;
  uint64_t nextSessionId = 0;
  // The most sessions open at once since memory was last given back.
  size_t peakSessions = 0;
  // Closers of the connections handed over; guarded by sessionsMu.
  std::map<uint64_t, std::function<void()>> closers;
  uint64_t nextCloserId = 0;
  std::optional<asio::io_context> ioc;        // the connections
  std::optional<asio::io_context> acceptIoc;  // the listener
  std::thread acceptThread;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  std::chrono::milliseconds retryDelay{0};
  std::vector<std::thread> threads;
  std::function<void(Error)> ended;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> stopped{false};  // the context is going away: post nothing
  std::shared_ptr<PostGate> delayGate = std::make_shared<PostGate>();  // MakeDelayer's way to the timers
};

// One connection: reads a request, hands it to the handler, writes the reply
// when the exchange finishes, then reads the next one.
class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
  static constexpr size_t kIdleBufferBytes = 1024;
  static constexpr size_t kDrainBufferBytes = 16384;

 public:
  // The read buffer holds at most one header block: anything the parser
  // must see whole (the head, a chunk's size line, the trailer) has to fit
  // in it, and what does not is refused as a header block over the limit.
  Session(Impl* srv, tcp::socket socket, uint64_t id)
      : srv_(srv), stream_(std::move(socket)), buffer_(srv->limits.headerBytes), id_(id) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  ~Session() {
    CloseGate();
    srv_->RemoveSession(id_);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Closes the connection when it waits for a request, and ends a streamed
  // reply; a busy one closes after its reply.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
      // A body of known length runs to its end (its head promised every
      // byte) and then closes; the forced close at the deadline bounds a
      // client that does not read.
      if (self->streaming_ && !self->sized_) self->EndStream();
    });
  }

  // Closes the connection whatever it is doing, then calls `done`.
  void CloseNow(std::function<void()> done) {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), done = std::move(done)] {
      self->Close();
      done();
    });
  }

  class Sink;

 private:
  void ReadHeader() {
    if (srv_->shuttingDown) return Close();
    // A connection waiting for its next request keeps only a small buffer:
    // what a large request grew it to is given back.
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->limits.headerBytes));
    parser_->body_limit(srv_->limits.bodyBytes);
    parser_->method_limit(srv_->limits.methodBytes);
    idle_ = buffer_.size() == 0;
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                              self->idle_ = false;
                              // The parser checks its limit against what it
                              // has buffered, not against the whole block;
                              // the block's own size makes the limit exact.
                              if (!ec && bytes > self->srv_->limits.headerBytes) ec = http::error::header_limit;
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    const Request& req = parser_->request();
    if (parser_->is_done()) return Dispatch();
    if (req.version >= 11 && beast::iequals(req.headers.Get("Expect"), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  // A read that ends in an error: the refusals that answer it, each of
  // which closes the connection, so nothing the client sent after the
  // request is read as a request.
  void OnReadError(beast::error_code ec) {
    if (parser_ && parser_->methodTooLong()) {
      return WriteError(501, "application/json", "{\"message\":\"method not implemented\"}\n");
    }
    if (const std::string_view fault = parser_ ? parser_->framingFault(ec) : std::string_view(); !fault.empty()) {
      return WriteError(400, "application/json", "{\"message\":\"" + std::string(fault) + "\"}\n");
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return WriteError(431, "text/plain; charset=utf-8", "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) {
      return WriteError(413, "application/json", "{\"message\":\"request body too large\"}\n");
    }
    static const auto& httpCategory = http::make_error_code(http::error::bad_method).category();
    if (ec.category() == httpCategory && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return WriteError(400, "text/plain; charset=utf-8", "400 Bad Request");
    }
    Close();
  }

  void Dispatch() {
    const bool keepAlive = parser_->keep_alive();
    auto ex = std::make_shared<Exchange>(std::move(parser_->request()));
    parser_.reset();
    Request& req = ex->request;
    req.remoteAddr = remote_;
    if (req.method.empty() || !SplitTarget(req.target, req)) {
      return WriteError(400, "text/plain; charset=utf-8", "400 Bad Request");
    }
    if (req.host.empty()) req.host = req.headers.Get("Host");

    ReplyInfo info{keepAlive, req.method == "HEAD", req.version};
    ex->AllowTakeOver();
    ex->OnFinish([self = shared_from_this(), info](Exchange& done) {
      if (self->srv_->stopped) return;
      if (done.takeOver()) {
        asio::dispatch(self->stream_.get_executor(), [self, fn = done.takeOver()] { self->HandOver(fn); });
        return;
      }
      // A field that would end the head early is never written, whoever set
      // it: the request gets the plain 500 instead.
      if (Status bad = CheckReplyFields(done.response); !bad.ok()) {
        Log("tamsel: http: " + done.request.method + " " + Quote(done.request.path) + ": " + bad.message() +
            "; answered 500");
        auto res = self->BuildFallback(info);
        asio::dispatch(self->stream_.get_executor(), [self, res] { self->WriteResponse(res); });
        return;
      }
      if (done.stream() && done.bodyLength()) {
        auto res = std::make_shared<Outgoing>();
        try {
          res->head = self->EncodeHead(done.response, info, static_cast<size_t>(*done.bodyLength()));
        } catch (...) {
          res = self->BuildFallback(info);
        }
        asio::dispatch(self->stream_.get_executor(), [self, res, start = done.stream(), length = *done.bodyLength()] {
          self->StartSizedBody(res, start, length);
        });
        return;
      }
      if (done.stream()) {
        std::shared_ptr<StreamHead> head;
        try {
          head = std::make_shared<StreamHead>(self->BuildStreamHead(done.response, info));
        } catch (...) {
          // A head the wire format cannot carry: the stream never starts.
          auto res = self->BuildFallback(info);
          asio::dispatch(self->stream_.get_executor(), [self, res] { self->WriteResponse(res); });
          return;
        }
        asio::dispatch(self->stream_.get_executor(),
                       [self, head, start = done.stream()] { self->StartStream(head, start); });
        return;
      }
      auto res = std::make_shared<Outgoing>();
      try {
        res->head = self->EncodeHead(done.response, info);
        if (res->head.sendBody) res->body = std::move(done.response.mutableBody());
      } catch (...) {
        // A reply the wire format cannot carry (a header field over 64 KiB).
        res = self->BuildFallback(info);
      }
      asio::dispatch(self->stream_.get_executor(), [self, res] { self->WriteResponse(res); });
    });
    try {
      srv_->handler(ex);
    } catch (...) {
      // A fault in a handler costs that request a 500, never the process.
      if (!ex->finished()) {
        ex->response = BufferedResponse();
        ex->response.WriteHeader(500);
        ex->Finish();
      }
    }
  }

  struct ReplyInfo {
    bool keepAlive;
    bool head;
    unsigned version;
  };

  // Lets the connection go to whoever took it over, with the bytes read past
  // the request; the session then ends once its last handler has run.
  void HandOver(const TakeOverFn& fn) {
    if (srv_->shuttingDown || !stream_.socket().is_open()) {
      fn(nullptr);
      return;
    }
    auto taken = std::make_shared<TakenConnection>(TakenConnection{
        stream_.release_socket(), beast::buffers_to_string(buffer_.data()), remote_,
        [srv = srv_](std::function<void()> close) { return srv->AddCloser(std::move(close)); }});
    buffer_.consume(buffer_.size());
    fn(std::move(taken));
  }

  // The head of a streamed reply: chunked for HTTP/1.1, ended by closing the
  // connection for HTTP/1.0.
  using StreamHead = http::response<http::empty_body>;

  StreamHead BuildStreamHead(const BufferedResponse& out, ReplyInfo info) const {
    int status = out.status() == 0 ? 200 : out.status();
    if (status < 100 || status > 999) status = 500;
    StreamHead res;
    res.version(11);
    res.result(static_cast<unsigned>(status));
    res.reason(ReasonPhrase(status));
    for (const auto& [name, values] : out.headers()) {
      if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
      for (const auto& v : values) res.insert(name, v);
    }
    if (!out.headers().Has("Date")) res.set(http::field::date, HTTPDateNow());
    res.keep_alive(false);
    if (info.version >= 11) res.chunked(true);
    return res;
  }

  // Streaming. Everything below runs on the connection's strand.
  void StartStream(const std::shared_ptr<StreamHead>& head, const StreamStart& start) {
    streaming_ = true;
    chunked_ = head->chunked();
    gate_ = std::make_shared<PostGate>();
    gate_->ex.emplace(stream_.get_executor());
    // The handler starts before the head can reach the client (Asio may
    // write it at once), so that whatever the client does on seeing the head
    // happens after, say, its subscription. Its writes wait for the head.
    // The connection owns the sink; the handler's side holds it weakly.
    sink_ = MakeSink();
    start(sink_);
    if (!streaming_) return;
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    http::async_write_header(stream_, *serializer,
                             [self = shared_from_this(), head, serializer](beast::error_code ec, std::size_t) {
                               if (ec) return self->StreamGone();
                               self->WatchClient();
                               self->StreamWriteNext();
                             });
  }

  std::shared_ptr<StreamSink> MakeSink();

  struct Outgoing;

  // A reply of known length whose body the handler writes through a sink as
  // the client reads it: the head as for a buffered reply, then the body
  // with no framing of its own, then the next request, as after a buffered
  // reply. A HEAD request (or an empty body) gets the head alone.
  void StartSizedBody(const std::shared_ptr<Outgoing>& res, const StreamStart& start, uint64_t length) {
    if (!res->head.sendBody || !res->body.empty()) return WriteResponse(res);
    streaming_ = true;
    sized_ = true;
    sizedLeft_ = length;
    sizedKeepAlive_ = res->head.keepAlive;
    chunked_ = false;
    gate_ = std::make_shared<PostGate>();
    gate_->ex.emplace(stream_.get_executor());
    sink_ = MakeSink();
    start(sink_);
    if (!streaming_) return;
    asio::async_write(stream_, asio::buffer(res->head.bytes), [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->StreamGone();
      self->StreamWriteNext();
    });
  }

  // The sized body is all sent: the connection reads the next request, or
  // closes when the reply said so, the body fell short or the server stops.
  void FinishSizedBody() {
    if (sizedLeft_ != 0 || !sizedKeepAlive_ || srv_->shuttingDown) return StreamGone();
    streaming_ = false;
    sized_ = false;
    headSent_ = false;
    streamEnding_ = false;
    CloseGate();
    if (endTimer_) endTimer_->cancel();
    onDrained_ = nullptr;
    sink_.reset();
    if (auto fn = std::move(onEnd_)) {
      onEnd_ = nullptr;
      fn();
    }
    ReadHeader();
  }

  // A streaming client sends nothing more that matters; reading tells when
  // it goes away.
  void WatchClient() {
    stream_.async_read_some(DrainBuffer(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->StreamGone();
      self->WatchClient();
    });
  }

  void StreamWrite(std::string bytes) {
    if (!streaming_ || streamEnding_ || bytes.empty()) return;
    if (sized_) {
      // Never past the length the head gave.
      if (bytes.size() > sizedLeft_) bytes.resize(static_cast<size_t>(sizedLeft_));
      sizedLeft_ -= bytes.size();
      if (bytes.empty()) return;
    }
    const size_t body = bytes.size();
    streamPending_ += body;
    if (chunked_) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", body);
      bytes.insert(0, size);
      bytes += "\r\n";
    }
    streamQueue_.push_back(QueuedChunk{std::move(bytes), body});
    if (!streamWriting_ && headSent_) StreamWriteNext();
  }

  void StreamWriteNext() {
    headSent_ = true;
    if (!streaming_ || streamWriting_) return;
    if (streamQueue_.empty()) {
      if (streamEnding_) return FinishStream();
      // Called through a copy: the callback may end the stream, which lets
      // go of onDrained_ while it runs.
      if (onDrained_) {
        auto drained = onDrained_;
        drained();
      }
      return;
    }
    // Everything queued leaves in one gathered write: a busy server runs
    // each write's completion behind every other connection's work, so a
    // write per chunk would let a stream fall behind what it is fed.
    streamWriting_ = true;
    auto batch = std::make_shared<std::vector<QueuedChunk>>();
    batch->reserve(streamQueue_.size());
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(streamQueue_.size());
    for (auto& chunk : streamQueue_) batch->push_back(std::move(chunk));
    streamQueue_.clear();
    for (const auto& chunk : *batch) buffers.push_back(asio::buffer(chunk.wire));
    asio::async_write(stream_, buffers, [self = shared_from_this(), batch](beast::error_code ec, std::size_t) {
      self->streamWriting_ = false;
      for (const auto& chunk : *batch) self->streamPending_ -= chunk.body;
      if (ec) return self->StreamGone();
      self->StreamWriteNext();
    });
  }

  // Ends the stream once the queue is written; a client that does not read
  // holds the end up for one second at most.
  void EndStream() {
    if (!streaming_ || streamEnding_) return;
    streamEnding_ = true;
    // A sized body's end is its last bytes, sent as the client reads them;
    // only a shutdown bounds it.
    if (sized_ && !srv_->shuttingDown) {
      if (!streamWriting_ && headSent_) StreamWriteNext();
      return;
    }
    // Not the stream's own expiry: a read and a write may both be pending.
    endTimer_.emplace(stream_.get_executor());
    endTimer_->expires_after(std::chrono::seconds(1));
    endTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->StreamGone();
    });
    if (!streamWriting_ && headSent_) StreamWriteNext();
  }

  void FinishStream() {
    if (sized_) return FinishSizedBody();
    if (!chunked_) return StreamGone();
    static const std::string kLastChunk = "0\r\n\r\n";
    streamWriting_ = true;
    asio::async_write(stream_, asio::buffer(kLastChunk),
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->StreamGone(); });
  }

  // The stream is over: no more posts reach it, its owner is told, and the
  // connection closes.
  void StreamGone() {
    if (!streaming_) return;
    streaming_ = false;
    CloseGate();
    if (keepAlive_) keepAlive_->cancel();
    if (endTimer_) endTimer_->cancel();
    streamQueue_.clear();
    streamPending_ = 0;
    onDrained_ = nullptr;
    sink_.reset();
    if (auto fn = std::move(onEnd_)) {
      onEnd_ = nullptr;
      fn();
    }
    Close();
  }

  void StartKeepAlive(std::chrono::milliseconds period, std::string bytes) {
    keepAlivePeriod_ = period;
    keepAliveBytes_ = std::move(bytes);
    if (!keepAlive_) keepAlive_.emplace(stream_.get_executor());
    ArmKeepAlive();
  }

  void ArmKeepAlive() {
    keepAlive_->expires_after(keepAlivePeriod_);
    keepAlive_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->streaming_) return;
      if (self->streamQueue_.empty() && !self->streamWriting_) self->StreamWrite(self->keepAliveBytes_);
      self->ArmKeepAlive();
    });
  }

  void CloseGate() {
    if (!gate_) return;
    std::lock_guard<std::mutex> lock(gate_->mu);
    gate_->ex.reset();
  }

  // A buffered reply as it goes out: the head, then the body, in one
  // gathered write.
  struct Outgoing {
    ReplyHead head;
    std::string body;
  };

  ReplyHead EncodeHead(const BufferedResponse& out, ReplyInfo info,
                       std::optional<size_t> bodyLength = std::nullopt) const {
    const ReplyFraming framing{info.keepAlive, info.head, info.version < 11};
    if (bodyLength) return EncodeReplyHead(out, framing, srv_->shuttingDown, *bodyLength);
    return EncodeReplyHead(out, framing, srv_->shuttingDown);
  }

  // The empty 500 sent in place of a reply that cannot be written.
  std::shared_ptr<Outgoing> BuildFallback(ReplyInfo info) const {
    BufferedResponse fallback;
    fallback.WriteHeader(500);
    auto res = std::make_shared<Outgoing>();
    res->head = EncodeHead(fallback, info);
    return res;
  }

  void WriteResponse(const std::shared_ptr<Outgoing>& res) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(res->head.bytes), asio::buffer(res->body)};
    asio::async_write(stream_, buffers, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      if (!res->head.keepAlive) return self->Close();
      self->ReadHeader();
    });
  }

  // Answers a request the front refuses, then closes the connection.
  void WriteError(int status, std::string_view contentType, std::string_view body) {
    auto res = std::make_shared<BeastResponse>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->reason(ReasonPhrase(status));
    res->set(http::field::date, HTTPDateNow());
    res->set(http::field::content_type, contentType);
    res->body() = std::string(body);
    res->content_length(body.size());
    res->keep_alive(false);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Linger();
    });
  }

  // Half-closes and drains what the client still sends for a short while, so
  // that an unread body does not reset the connection before the client has
  // read the reply.
  void Linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    Drain();
  }

  void Drain() {
    if (drained_ > (16u << 20)) return Close();
    stream_.async_read_some(DrainBuffer(), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->Close();
      self->drained_ += n;
      self->Drain();
    });
  }

  // The buffer for bytes that are read only to be dropped; made when first
  // needed, since most connections never need it.
  asio::mutable_buffer DrainBuffer() {
    if (!drainBuf_) drainBuf_ = std::make_unique<char[]>(kDrainBufferBytes);
    return asio::buffer(drainBuf_.get(), kDrainBufferBytes);
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  Impl* srv_;
  beast::tcp_stream stream_;
  // Streamed reply state, touched only on the strand.
  bool streaming_ = false;
  bool headSent_ = false;
  bool chunked_ = false;
  bool streamWriting_ = false;
  bool streamEnding_ = false;
  bool sized_ = false;           // a body of known length (StartSizedBody)
  uint64_t sizedLeft_ = 0;       // its bytes not yet queued
  bool sizedKeepAlive_ = false;  // the connection stays open after it
  struct QueuedChunk {
    std::string wire;  // as sent, chunk framing included
    size_t body;       // the caller's bytes in it
  };
  std::deque<QueuedChunk> streamQueue_;
  size_t streamPending_ = 0;
  std::function<void()> onDrained_;
  std::function<void()> onEnd_;
  std::optional<asio::steady_timer> keepAlive_;
  std::optional<asio::steady_timer> endTimer_;
  std::chrono::milliseconds keepAlivePeriod_{0};
  std::string keepAliveBytes_;
  std::shared_ptr<PostGate> gate_;
  std::shared_ptr<StreamSink> sink_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::string remote_;
  uint64_t id_;
  bool idle_ = false;
  size_t drained_ = 0;
  std::unique_ptr<char[]> drainBuf_;
};

// The handle a streaming handler writes through. It does not keep the
// connection alive: the connection's own reads and writes do, and once it
// is gone every call is ignored.
class HttpServer::Impl::Session::Sink final : public StreamSink {
 public:
  Sink(std::weak_ptr<Session> session, std::shared_ptr<PostGate> gate)
      : session_(std::move(session)), gate_(std::move(gate)) {}

  StreamPoster poster() const override {
    return [gate = gate_](std::function<void()> fn) {
      std::lock_guard<std::mutex> lock(gate->mu);
      if (!gate->ex) return;
      asio::post(*gate->ex, [gate, fn = std::move(fn)] {
        {
          std::lock_guard<std::mutex> open(gate->mu);
          if (!gate->ex) return;
        }
        fn();
      });
    };
  }
  void Write(std::string bytes) override {
    if (auto s = session_.lock()) s->StreamWrite(std::move(bytes));
  }
  size_t Pending() const override {
    auto s = session_.lock();
    return s ? s->streamPending_ : 0;
  }
  void OnDrained(std::function<void()> fn) override {
    if (auto s = session_.lock()) s->onDrained_ = std::move(fn);
  }
  void KeepAlive(std::chrono::milliseconds period, std::string bytes) override {
    if (auto s = session_.lock(); s && s->streaming_) s->StartKeepAlive(period, std::move(bytes));
  }
  void OnEnd(std::function<void()> fn) override {
    auto s = session_.lock();
    if (s && s->streaming_) {
      s->onEnd_ = std::move(fn);
    } else if (fn) {
      fn();
    }
  }
  void End() override {
    if (auto s = session_.lock()) s->EndStream();
  }

 private:
  std::weak_ptr<Session> session_;
  std::shared_ptr<PostGate> gate_;
};

std::shared_ptr<StreamSink> HttpServer::Impl::Session::MakeSink() {
  return std::make_shared<Sink>(weak_from_this(), gate_);
}

void HttpServer::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (ec) {
    if (shuttingDown || ec == asio::error::operation_aborted) return;
    if (IsTemporaryAcceptError(ec)) {
      // Too many open files, a connection reset before it was accepted: wait
      // a little and go on, doubling the pause up to one second.
      retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5) : retryDelay * 2;
      if (retryDelay > std::chrono::seconds(1)) retryDelay = std::chrono::seconds(1);
      retryTimer->expires_after(retryDelay);
      retryTimer->async_wait([this](beast::error_code wec) {
        if (!wec && !shuttingDown) Accept();
      });
      return;
    }
    if (ended) ended(Error("accept tcp: " + LowerFirst(ec.message())));
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  beast::error_code nodelay;
  socket.set_option(tcp::no_delay(true), nodelay);
  // The session is made on the connection's own strand, among the pool's
  // allocations.
  auto ex = socket.get_executor();
  asio::post(ex, [this, socket = std::move(socket)]() mutable {
    uint64_t id;
    {
      std::lock_guard<std::mutex> lock(sessionsMu);
      id = ++nextSessionId;
    }
    auto session = std::make_shared<Session>(this, std::move(socket), id);
    AddSession(id, session);
    session->Start();
  });
  Accept();
}

void HttpServer::Impl::AddSession(uint64_t id, const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(sessionsMu);
  sessions.emplace(id, s);
}

void HttpServer::Impl::RemoveSession(uint64_t id) {
  bool trim = false;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    sessions.erase(id);
    sessionsCv.notify_all();
    peakSessions = std::max(peakSessions, sessions.size() + 1);
    // Many connections gone since the last time: what they held is free in
    // the allocator's heaps but still counted against the process.
    if (!shuttingDown && peakSessions - sessions.size() >= kTrimAfterCloses && sessions.size() <= peakSessions / 2) {
      peakSessions = sessions.size();
      trim = true;
    }
  }
  if (trim) GiveMemoryBack();
}

std::shared_ptr<void> HttpServer::Impl::AddCloser(std::function<void()> close) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(sessionsMu);
    id = ++nextCloserId;
    closers.emplace(id, std::move(close));
  }
  // The handle must not outlive the front: it is held by a connection whose
  // handlers the front's context runs and destroys.
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard<std::mutex> lock(sessionsMu);
    closers.erase(id);
  });
}

namespace {

// An address in use is the one failure the caller can tell apart: another
// program holds the port (FailedPrecondition); every other is about the
// address itself.
Error ListenError(const std::string& prefix, const beast::error_code& ec) {
  const std::string message = prefix + LowerFirst(ec.message());
  if (ec == boost::system::errc::address_in_use) return FailedPrecondition(message);
  return Error(message);
}

}  // namespace

HttpServer::HttpServer(HttpHandler handler, unsigned threads, HttpLimits limits) {
  // The world lock runs handlers one at a time, so threads beyond the first
  // only parse and write in parallel; the clients usually share the machine.
  // One thread per two cores keeps a thread from spending its turns waiting
  // on the lock while the client waits for a core (on two cores, one thread
  // serves creates about half as fast again as two). The cores are those the
  // process may use (its affinity and its container's quota), not the
  // machine's.
  if (threads == 0) threads = std::max(1u, UsableCPUs() / 2);
  impl_ = std::make_unique<Impl>(std::move(handler), threads, limits);
}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen(const std::string& addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("listen tcp: address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  beast::error_code ec;
  tcp::resolver resolver(*impl_->ioc);
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    unsigned long p = 0;
    try {
      p = std::stoul(port.empty() ? "0" : port);
    } catch (...) {
      p = 70000;
    }
    if (p > 65535) {
      auto results = resolver.resolve(tcp::v6(), "", port, tcp::resolver::passive, ec);
      if (ec || results.empty()) return Error(prefix + "unknown port");
      p = results.begin()->endpoint().port();
    }
    candidates.emplace_back(tcp::v6(), static_cast<unsigned short>(p));
    candidates.emplace_back(tcp::v4(), static_cast<unsigned short>(p));
  } else {
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return Error(prefix + "lookup " + host + ": " + LowerFirst(ec.message()));
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }

  beast::error_code lastErr;
  for (const auto& ep : candidates) {
    tcp::acceptor& acc = *impl_->acceptor;
    beast::error_code e;
    if (acc.is_open()) acc.close(e);
    acc.open(ep.protocol(), e);
    if (e) {
      lastErr = e;
      continue;
    }
    acc.set_option(asio::socket_base::reuse_address(true), e);
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), e);
    acc.bind(ep, e);
    if (e) {
      lastErr = e;
      acc.close(e);
      // Only fall back from IPv6 to IPv4 when IPv6 itself is missing.
      if (lastErr == asio::error::address_family_not_supported ||
          lastErr == boost::system::errc::address_not_available) {
        continue;
      }
      return ListenError(prefix + "bind: ", lastErr);
    }
    acc.listen(asio::socket_base::max_listen_connections, e);
    if (e) {
      const beast::error_code failed = e;
      acc.close(e);
      return ListenError(prefix + "listen: ", failed);
    }
    return Status::Ok();
  }
  return Error(prefix + "bind: " + LowerFirst(lastErr ? lastErr.message() : "no address"));
}

std::string HttpServer::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor->local_endpoint(ec);
  if (ec) return "";
  const auto address = ep.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(ep.port());
  return address.to_string() + ":" + std::to_string(ep.port());
}

namespace {

// Runs a context until it is stopped. A completion handler that throws
// leaves run() with its exception; the handler is gone by then, and with it
// the connection, unless another pending operation of that connection still
// holds it. The thread logs the fault and goes back to serving everyone else.
void RunContext(asio::io_context& ioc) {
  auto guard = asio::make_work_guard(ioc);
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      Log(std::string("tamsel: http: connection dropped: ") + e.what());
    } catch (...) {
      Log("tamsel: http: connection dropped: unknown fault");
    }
  }
}

}  // namespace

void HttpServer::Start(std::function<void(Error)> ended) {
  impl_->ended = std::move(ended);
  Impl* impl = impl_.get();
  asio::post(impl->acceptor->get_executor(), [impl] { impl->Accept(); });
  impl->acceptThread = std::thread([impl] { RunContext(*impl->acceptIoc); });
  for (unsigned i = 0; i < impl->threadCount; ++i) {
    impl->threads.emplace_back([impl] { RunContext(*impl->ioc); });
  }
}

namespace {

// Waits on a timer of the server's context; the timer lives as long as its
// wait.
class TimerDelayer final : public Delayer {
 public:
  explicit TimerDelayer(std::shared_ptr<PostGate> gate) : gate_(std::move(gate)) {}

  void Sleep(std::chrono::nanoseconds d, std::function<void()> then) override {
    {
      std::lock_guard<std::mutex> lock(gate_->mu);
      if (gate_->ex) {
        auto timer = std::make_shared<asio::steady_timer>(*gate_->ex, d);
        timer->async_wait([timer, then = std::move(then)](beast::error_code ec) {
          if (ec) return;
          try {
            then();
          } catch (...) {
            // A fault after the wait costs that request, never a pool thread.
          }
        });
        return;
      }
    }
    // The server is gone: the wait is dropped, outside the lock.
    then = nullptr;
  }

 private:
  std::shared_ptr<PostGate> gate_;
};

}  // namespace

std::shared_ptr<Delayer> HttpServer::MakeDelayer() { return std::make_shared<TimerDelayer>(impl_->delayGate); }

void HttpServer::Stop() {
  impl_->stopped = true;
  impl_->shuttingDown = true;
  impl_->ioc->stop();
  impl_->acceptIoc->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  if (impl_->acceptThread.joinable() && impl_->acceptThread.get_id() != std::this_thread::get_id()) {
    impl_->acceptThread.join();
  }
}

bool HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  impl_->shuttingDown = true;
  Impl* impl = impl_.get();
  asio::post(impl->acceptor->get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->retryTimer->cancel();
  });
  std::vector<std::shared_ptr<Impl::Session>> open;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard<std::mutex> lock(impl_->sessionsMu);
    for (auto& [id, weak] : impl_->sessions) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (auto& [id, close] : impl_->closers) closers.push_back(close);
  }
  for (auto& s : open) s->CloseIfIdle();
  open.clear();
  // Connections handed over close too; they are no session to wait for.
  for (auto& close : closers) close();
  std::unique_lock<std::mutex> lock(impl_->sessionsMu);
  if (impl_->sessionsCv.wait_until(lock, until, [this] { return impl_->sessions.empty(); })) return true;

  // Past the deadline, what is still open (requests held by shaping, say) is
  // closed on the pool, its threads sharing the work: left to the end of the
  // process, the closes would run one after the other.
  for (auto& [id, weak] : impl_->sessions) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  lock.unlock();
  struct Closes {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
  };
  auto closes = std::make_shared<Closes>();
  closes->left = open.size();
  for (auto& s : open) {
    s->CloseNow([closes] {
      std::lock_guard<std::mutex> done(closes->mu);
      if (--closes->left == 0) closes->cv.notify_all();
    });
  }
  open.clear();
  std::unique_lock<std::mutex> wait(closes->mu);
  closes->cv.wait_until(wait, until + kForcedCloseBound, [&] { return closes->left == 0; });
  return false;
}

}  // namespace tamsel
