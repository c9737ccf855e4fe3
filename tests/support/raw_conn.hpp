// A raw loopback client for tests of the HTTP front over real sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tamsel::testing {

// A raw client connection with a receive time-out, so a broken front fails
// the test instead of hanging it.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  ~RawConn() { ::close(fd_); }

  // Sends every write at once, as a segment of its own, rather than holding
  // a small one back to gather more.
  void NoDelay() {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response (head and Content-Length body); empty on close.
  std::string ReadResponse(bool headOnly = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return "";
    }
    std::string head = buf_.substr(0, end + 4);
    size_t length = 0;
    const auto pos = head.find("Content-Length: ");
    if (pos != std::string::npos && !headOnly) length = std::stoul(head.substr(pos + 16));
    while (buf_.size() < end + 4 + length) {
      if (!Fill()) break;
    }
    std::string out = buf_.substr(0, end + 4 + length);
    buf_.erase(0, out.size());
    return out;
  }

  // Reads until the bytes hold `needle`; returns everything up to and
  // including it, or what arrived before the connection ended.
  std::string ReadUntil(std::string_view needle) {
    size_t at;
    while ((at = buf_.find(needle)) == std::string::npos) {
      if (!Fill()) return std::exchange(buf_, std::string());
    }
    std::string out = buf_.substr(0, at + needle.size());
    buf_.erase(0, out.size());
    return out;
  }

  // True when the server closed the connection (and sent nothing more).
  bool Closed() { return buf_.empty() && !Fill(); }

 private:
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

}  // namespace tamsel::testing
