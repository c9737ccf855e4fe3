/*
 * Runs HttpGet and HttpPost against real loopback sockets and checks both what the caller gets
 * back and what went over the wire. A one-shot server on its own thread plays a canned reply, over
 * plain TCP or TLS, and records the request, which the tests split up after the client call has
 * returned. Failures are provoked with a closed port, malformed URLs, a listener that never
 * answers, and certificates that the client must reject. The TLS test makes its own certificate
 * and steers the client's trust through environment variables, which are process-wide and restored
 * after each case.
 */
#include "runtime/http/client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamsel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Long enough that a slow machine does not fail a test; only the timeout test uses a short
// deadline.
constexpr auto kGenerous = std::chrono::milliseconds(20000);

// Port 0 lets the system pick a free port, which callers read back from local_endpoint().
tcp::endpoint loopback() { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0); }

// A server on 127.0.0.1 for exactly one exchange: it accepts one connection,
// reads one request (headers and a Content-Length body), answers with the
// canned reply and closes. With a TLS context it speaks TLS first.
class OneShotServer {
 public:
  // The acceptor is already listening when the thread starts, so port() is valid and a client can
  // connect as soon as the constructor returns. The TLS context is borrowed and must outlive the
  // server.
  explicit OneShotServer(std::string reply, ssl::context* tls = nullptr)
      : acceptor_(ioc_, loopback()), reply_(std::move(reply)), tls_(tls) {
    thread_ = std::thread([this] { run(); });
  }
  ~OneShotServer() {
    // request() may have joined the thread already.
    if (!thread_.joinable()) return;
    if (!finished_) {  // the client never came: unblock accept with a connection of our own
      tcp::socket poke(ioc_);
      boost::system::error_code ec;
      poke.connect(acceptor_.local_endpoint(), ec);
      poke.close(ec);
    }
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }

  // The request as received; waits for the exchange to end.
  const std::string& request() {
    // Joining also makes request_ and sni_ visible to the caller without a lock. Call this only
    // after a client has connected, because accept would otherwise block the join forever.
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  // The server name the client sent in the TLS handshake.
  const std::string& sni() {
    request();
    return sni_;
  }

 private:
  void run() {
    tcp::socket socket(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (!ec) {
      if (tls_ == nullptr) {
        exchange(socket);
      } else {
        ssl::stream<tcp::socket&> stream(socket, *tls_);
        stream.handshake(ssl::stream_base::server, ec);
        // Read before ec is tested, so the name is kept even when the handshake fails, as when the
        // client rejects the certificate. It is null if the client sent none.
        if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) sni_ = name;
        if (!ec) exchange(stream);
      }
    }
    // Set on every path out, so the destructor knows that accept no longer needs waking.
    finished_ = true;
  }

  template <class Stream>
  void exchange(Stream& s) {
    boost::system::error_code ec;
    // head counts the bytes through the blank line, but request_ may already hold part of the
    // body, since read_until can read past its delimiter.
    const size_t head = asio::read_until(s, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
    if (ec) return;
    const size_t at = request_.find("\r\nContent-Length: ");
    // 18 is the length of "\r\nContent-Length: ". A match beyond head lies in the body and is
    // ignored; with no such header the length is 0.
    const size_t len = at == std::string::npos || at > head ? 0 : std::stoul(request_.substr(at + 18));
    // Only the missing part is read: with head 100, len 17 and 105 bytes held, 12 more. The test
    // keeps the unsigned subtraction from wrapping.
    if (request_.size() < head + len)
      asio::read(s, asio::dynamic_buffer(request_), asio::transfer_exactly(head + len - request_.size()), ec);
    asio::write(s, asio::buffer(reply_), ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::string reply_;
  ssl::context* tls_;
  std::string request_;
  std::string sni_;
  // Written by the server thread and read by the destructor before it joins, hence atomic.
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The request split into its line, its headers (by name as sent) and body.
struct SeenRequest {
  std::string line;
  std::map<std::string, std::string> headers;
  std::string body;
};

SeenRequest parseRequest(const std::string& raw) {
  SeenRequest r;
  const size_t end = raw.find("\r\n\r\n");
  // A request cut off before its blank line gives an empty result, so the expectations fail rather
  // than the parsing.
  if (end == std::string::npos) return r;
  r.body = raw.substr(end + 4);
  size_t pos = raw.find("\r\n");
  r.line = raw.substr(0, pos);
  // pos rests on the line break before the next field. The last field's line break is also the
  // start of the blank line, so pos equals end there and the loop stops.
  while (pos < end) {
    const size_t next = raw.find("\r\n", pos + 2);
    const std::string field = raw.substr(pos + 2, next - pos - 2);
    const size_t colon = field.find(": ");
    r.headers[field.substr(0, colon)] = field.substr(colon + 2);
    pos = next;
  }
  return r;
}

// The acceptor closes on return, which leaves a port that was just free and now has no listener,
// so connecting to it is refused.
unsigned short closedPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, loopback());
  return a.local_endpoint().port();
}

std::string local(unsigned short port, const std::string& rest) {
  return "http://127.0.0.1:" + std::to_string(port) + rest;
}

TEST(HttpClient, PostSendsHeadersAndBody) {
  OneShotServer server("HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok");
  Headers headers;
  // Set in lower case but expected below as Content-Type; the lookup is case-sensitive, so this
  // checks the spelling sent.
  headers.Set("content-type", "application/json");
  headers.Set("User-Agent", "twin/dev (oss)");
  const std::string body = R"({"event":"start"})";
  auto reply = HttpPost(local(server.port(), "/v1/usage?src=twin"), headers, body, kGenerous);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->reason, "Accepted");

  const SeenRequest seen = parseRequest(server.request());
  EXPECT_EQ(seen.line, "POST /v1/usage?src=twin HTTP/1.1");
  const std::map<std::string, std::string> want = {
      {"Host", "127.0.0.1:" + std::to_string(server.port())},
      {"Content-Type", "application/json"},
      {"User-Agent", "twin/dev (oss)"},
      {"Content-Length", std::to_string(body.size())},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(seen.headers.count(name)) << name;
    EXPECT_EQ(seen.headers.at(name), value) << name;
  }
  EXPECT_EQ(seen.body, body);
}

TEST(HttpClient, GetReadsStatusAndDrainsBody) {
  struct Case {
    std::string reply;
    int status;
    std::string reason;
  };
  // The bodies are framed by length, by chunks, by the connection closing, or absent. Reason
  // phrases must come from the wire, not from a table of standard ones, as "Fine Thanks" shows.
  const std::vector<Case> cases = {
      {"HTTP/1.1 418 I'm a teapot\r\nContent-Length: 5\r\n\r\nhello", 418, "I'm a teapot"},
      {"HTTP/1.1 200 Fine Thanks\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "Fine Thanks"},
      {"HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n" + std::string(50000, 'x'), 503,
       "Service Unavailable"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'y'), 200, "OK"},
      {"HTTP/1.0 204 No Content\r\n\r\n", 204, "No Content"},
      // A trailer field larger than the parser's field container holds.
      {"HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " +
           std::string(70000, 't') + "\r\n\r\n",
       202, "Accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, c.reply.find("\r\n")));
    OneShotServer server(c.reply);
    // The URL ends at the port, yet the request line must carry "/" as its path.
    auto reply = HttpGet(local(server.port(), ""), kGenerous);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->reason, c.reason);

    const SeenRequest seen = parseRequest(server.request());
    EXPECT_EQ(seen.line, "GET / HTTP/1.1");
    ASSERT_TRUE(seen.headers.count("Host"));
    EXPECT_EQ(seen.headers.at("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(seen.headers.count("User-Agent"));
  }
}

TEST(HttpClient, FailuresNameTheURL) {
  const std::string refused = local(closedPort(), "/_tamsel/version");
  struct Case {
    std::string url;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {refused, {"Get \"" + refused + "\": dial tcp 127.0.0.1:", "connect: connection refused"}},
      {"ftp://example.com/file", {"Get \"ftp://example.com/file\"", "unsupported protocol scheme \"ftp\""}},
      {"http:///path", {"Get \"http:///path\"", "no Host"}},
      {"http://exa mple.com/", {"Get \"http://exa mple.com/\"", "parse"}},
      {"http://127.0.0.1:99999/", {"Get \"http://127.0.0.1:99999/\"", "invalid port"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto reply = HttpGet(c.url, kGenerous);
    ASSERT_FALSE(reply.ok());
    const std::string& msg = reply.error().message();
    // Messages must stay on one line.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    for (const auto& part : c.parts) EXPECT_NE(msg.find(part), std::string::npos) << part << " in " << msg;
  }

  Headers none;
  auto post = HttpPost(refused, none, "{}", kGenerous);
  ASSERT_FALSE(post.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(post.error().message().rfind("Post \"" + refused + "\": ", 0), 0u) << post.error().message();
}

TEST(HttpClient, SilentServerTimesOut) {
  // The listener accepts connections into its backlog and never answers.
  asio::io_context ioc;
  tcp::acceptor silent(ioc, loopback());
  const std::string url = local(silent.local_endpoint().port(), "/");
  // The connect itself succeeds, so the deadline has to cover the wait for a reply as well.
  auto get = HttpGet(url, 200ms);
  ASSERT_FALSE(get.ok());
  EXPECT_NE(get.error().message().find("deadline exceeded"), std::string::npos) << get.error().message();
  Headers none;
  auto post = HttpPost(url, none, "{}", 200ms);
  ASSERT_FALSE(post.ok());
  EXPECT_NE(post.error().message().find("deadline exceeded"), std::string::npos) << post.error().message();
}

// A self-signed certificate for "localhost" and its key.
struct TestCert {
  TestCert() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The version field counts from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until a day from now, so a small clock difference does no harm.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // The name is copied, so the subject has to be complete first. Issuer and subject being equal
    // makes the certificate self-issued.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension is still ours to free.
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key;
  X509* cert;
};

// Sets an environment variable for the length of a scope, then restores the old value, or unsets
// it if there was none. The name is kept as a pointer and must outlive the object.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, HttpsVerifiesPeerAndName) {
  TestCert tc;
  ASSERT_NE(tc.key, nullptr);
  const std::string certFile = (std::filesystem::temp_directory_path() /
                                ("http-client-test-" + std::to_string(::getpid()) + ".pem"))
                                   .string();
  {
    FILE* f = std::fopen(certFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, tc.cert);
    std::fclose(f);
  }
  ssl::context serverCtx(ssl::context::tls_server);
  SSL_CTX_use_certificate(serverCtx.native_handle(), tc.cert);
  SSL_CTX_use_PrivateKey(serverCtx.native_handle(), tc.key);

  struct Case {
    std::string name;
    std::string trustFile;  // the certificate store the client sees
    std::string host;
    bool ok;
  };
  // All three cases reach the same loopback listener with the same certificate. The second fails
  // on the name alone, as the certificate lists only DNS:localhost; the third fails on trust
  // alone, as /dev/null yields an empty store.
  const std::vector<Case> cases = {
      {"trusted, name matches", certFile, "localhost", true},
      {"trusted, address not in certificate", certFile, "127.0.0.1", false},
      {"not trusted", "/dev/null", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EnvVar trust("SSL_CERT_FILE", c.trustFile);
    // OpenSSL's default lookup also consults a certificate directory; pointing it nowhere leaves
    // the file above as the only source of trust.
    const EnvVar noDir("SSL_CERT_DIR", "/nonexistent");
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &serverCtx);
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/_tamsel/version";
    auto reply = HttpGet(url, kGenerous);
    if (!c.ok) {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().message().find(url), std::string::npos) << reply.error().message();
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(parseRequest(server.request()).line, "GET /_tamsel/version HTTP/1.1");
    EXPECT_EQ(server.sni(), "localhost");
  }
  std::filesystem::remove(certFile);
}

}  // namespace
}  // namespace tamsel
