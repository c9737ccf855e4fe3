#include "runtime/http/client.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/base/text.hpp"

namespace tamsel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr std::string_view kTimeoutText =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// Where a URL points and what goes on the request line.
struct Target {
  bool tls = false;
  std::string host;        // decoded; an IPv6 address without brackets
  std::string port;        // decimal
  bool hostIsAddress = false;
  std::string hostHeader;  // host[:port] as written in the URL
  std::string requestTarget;
};

// System error texts start lower-case here, the way the rest of our
// messages do ("connection refused", not "Connection refused").
std::string lowerFirst(std::string s) {
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') s[0] += 'a' - 'A';
  return s;
}

Result<Target> parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error("parse " + Quote(url) + ": " + parsed.error().message());
  const boost::urls::url_view u = *parsed;

  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return Error("unsupported protocol scheme " + Quote(u.scheme()));
  }

  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host = u.host_address();
      t.hostIsAddress = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      break;
  }
  if (t.host.empty()) return Error("http: no Host in request URL");

  t.port = t.tls ? "443" : "80";
  if (u.has_port() && !u.port().empty()) {
    const std::string_view p = u.port();
    unsigned long n = 0;
    for (char c : p) {
      n = n * 10 + static_cast<unsigned long>(c - '0');  // the grammar admits digits only
      if (n > 65535) return Error("parse " + Quote(url) + ": invalid port " + Quote(p));
    }
    t.port = std::to_string(n);
  }

  t.hostHeader = std::string(u.encoded_host_and_port());
  if (!t.hostHeader.empty() && t.hostHeader.back() == ':') t.hostHeader.pop_back();

  t.requestTarget = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) {
    t.requestTarget += '?';
    t.requestTarget += u.encoded_query();
  }
  return t;
}

std::string endpointText(const tcp::endpoint& ep) {
  const std::string addr = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + addr + "]:" + port : addr + ":" + port;
}

// Host names are looked up with getaddrinfo on a thread of its own, so a
// resolver that hangs cannot hold the caller past the deadline; an answer
// that comes too late is dropped with the thread.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<tcp::endpoint> endpoints;
};

// An empty list with timedOut false means the lookup failed; the error is
// returned in `failure`.
std::vector<tcp::endpoint> resolve(const Target& t, Clock::time_point deadline, bool& timedOut,
                                   std::string& failure) {
  timedOut = false;
  const auto port = static_cast<unsigned short>(std::stoul(t.port));
  if (t.hostIsAddress) {
    error_code ec;
    const auto addr = asio::ip::make_address(t.host, ec);
    if (!ec) return {tcp::endpoint(addr, port)};
  }

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host = t.host, service = t.port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      std::vector<tcp::endpoint> eps;
      for (addrinfo* p = res; rc == 0 && p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        if (p->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), p->ai_addr, p->ai_addrlen);
        ep.resize(p->ai_addrlen);
        eps.push_back(ep);
      }
      if (res != nullptr) ::freeaddrinfo(res);
      std::lock_guard<std::mutex> lock(lookup->mu);
      lookup->rc = rc;
      lookup->endpoints = std::move(eps);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    failure = "dial tcp: lookup " + t.host + ": " + e.what();
    return {};
  }

  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    timedOut = true;
    return {};
  }
  if (lookup->rc != 0 || lookup->endpoints.empty()) {
    const std::string why = lookup->rc == EAI_NONAME || lookup->rc == 0
                                ? std::string("no such host")
                                : lowerFirst(::gai_strerror(lookup->rc));
    failure = "dial tcp: lookup " + t.host + ": " + why;
    return {};
  }
  return std::move(lookup->endpoints);
}

// Runs the asynchronous steps of one exchange on a private io_context, each
// step bounded by the exchange's single deadline.
class Driver {
 public:
  explicit Driver(Clock::time_point deadline) : deadline_(deadline) {}

  asio::io_context& ioc() { return ioc_; }

  // Starts one operation with `start(handler)` and runs the context until the
  // handler has been called or the deadline passes. On the deadline the
  // socket is closed, the aborted operation drained, and false returned.
  template <class Start>
  bool step(tcp::socket& socket, error_code& ec, Start&& start) {
    bool done = false;
    start([&done, &ec](error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    while (!done && ioc_.run_one_until(deadline_) != 0) {
    }
    if (done) return true;
    error_code ignored;
    socket.close(ignored);
    ioc_.restart();
    ioc_.run();
    return false;
  }

 private:
  Clock::time_point deadline_;
  asio::io_context ioc_;
};

std::string readErrorText(const error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == http::error::partial_message)
    return "EOF";
  return lowerFirst(ec.message());
}

// Connects the socket to the first endpoint that accepts.
Status connectTo(Driver& d, tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  std::string last;
  for (const auto& ep : endpoints) {
    error_code ec;
    socket.close(ec);
    if (!d.step(socket, ec, [&](auto handler) { socket.async_connect(ep, std::move(handler)); }))
      return Error(std::string(kTimeoutText));
    if (!ec) return Status::Ok();
    last = "dial tcp " + endpointText(ep) + ": connect: " + lowerFirst(ec.message());
  }
  return Error(last.empty() ? "dial tcp: no address" : last);
}

// Writes the request and reads the reply over a connected stream (plain or
// TLS). The body is read in small pieces and dropped; once the headers have
// arrived the reply stands, whatever happens while its body is drained.
template <class Stream>
Result<HttpReply> exchange(Driver& d, tcp::socket& socket, Stream& stream,
                           const http::request<http::string_body>& req) {
  error_code ec;
  if (!d.step(socket, ec, [&](auto handler) { http::async_write(stream, req, std::move(handler)); }))
    return Error(std::string(kTimeoutText));
  if (ec) return Error(lowerFirst(ec.message()));

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  if (!d.step(socket, ec, [&](auto handler) {
        http::async_read_header(stream, buffer, parser, std::move(handler));
      }))
    return Error(std::string(kTimeoutText));
  if (ec) return Error(readErrorText(ec));

  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.reason = std::string(parser.get().reason());

  char scratch[8192];
  try {
    while (!parser.is_done()) {
      parser.get().body().data = scratch;
      parser.get().body().size = sizeof scratch;
      if (!d.step(socket, ec, [&](auto handler) {
            http::async_read(stream, buffer, parser, std::move(handler));
          }))
        break;
      if (ec == http::error::need_buffer) continue;
      if (ec) break;
    }
  } catch (const std::exception&) {
    // The parser's field container refuses a trailer field over 64 KiB by
    // throwing; the reply's head has arrived, so the reply stands.
  }
  return reply;
}

Result<HttpReply> doRequest(http::verb verb, std::string_view url, const Headers* headers,
                            std::string_view body, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::string method = verb == http::verb::post ? "Post" : "Get";
  const std::string prefix = method + " " + Quote(url);

  auto target = parseTarget(url);
  if (!target.ok()) return target.error().Wrap(prefix);
  const Target& t = *target;

  http::request<http::string_body> req{verb, t.requestTarget, 11};
  if (headers != nullptr) {
    for (const auto& [name, values] : *headers)
      for (const auto& v : values) req.insert(name, v);
  }
  if (req.find(http::field::host) == req.end()) req.set(http::field::host, t.hostHeader);
  if (verb == http::verb::post) {
    req.body() = std::string(body);
    req.prepare_payload();
  }

  bool timedOut = false;
  std::string lookupFailure;
  const auto endpoints = resolve(t, deadline, timedOut, lookupFailure);
  if (timedOut) return Error(std::string(kTimeoutText)).Wrap(prefix);
  if (endpoints.empty()) return Error(lookupFailure).Wrap(prefix);

  Driver d(deadline);
  if (!t.tls) {
    tcp::socket socket(d.ioc());
    if (Status st = connectTo(d, socket, endpoints); !st.ok()) return st.error().Wrap(prefix);
    auto reply = exchange(d, socket, socket, req);
    error_code ignored;
    socket.close(ignored);
    if (!reply.ok()) return reply.error().Wrap(prefix);
    return reply;
  }

  ssl::context ctx(ssl::context::tls_client);
  error_code ec;
  ctx.set_default_verify_paths(ec);  // an unreadable store only means no peer verifies
  ctx.set_verify_mode(ssl::verify_peer);
  ssl::stream<tcp::socket> stream(d.ioc(), ctx);
  tcp::socket& socket = stream.next_layer();
  stream.set_verify_callback(ssl::host_name_verification(t.host));
  if (!t.hostIsAddress) SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str());

  if (Status st = connectTo(d, socket, endpoints); !st.ok()) return st.error().Wrap(prefix);
  if (!d.step(socket, ec, [&](auto handler) {
        stream.async_handshake(ssl::stream_base::client, std::move(handler));
      }))
    return Error(std::string(kTimeoutText)).Wrap(prefix);
  if (ec) return Error("tls: " + lowerFirst(ec.message())).Wrap(prefix);

  auto reply = exchange(d, socket, stream, req);
  error_code ignored;
  socket.close(ignored);
  if (!reply.ok()) return reply.error().Wrap(prefix);
  return reply;
}

}  // namespace

Result<HttpReply> HttpGet(std::string_view url, std::chrono::milliseconds timeout) {
  return doRequest(http::verb::get, url, nullptr, {}, timeout);
}

Result<HttpReply> HttpPost(std::string_view url, const Headers& headers, std::string_view body,
                           std::chrono::milliseconds deadline) {
  return doRequest(http::verb::post, url, &headers, body, deadline);
}

}  // namespace tamsel
