// RequestParser: Beast's HTTP/1.1 request grammar writing straight into the
// runtime's own Request. Fields go into Request::headers as they are parsed
// and the body into Request::body, so no field is ever held by Beast's field
// container, whose names and values stop at 64 KiB each: here the only bound
// on a field is the header block's own limit. Trailer fields of a chunked
// body are added to the headers as they arrive, like any other field.
//
// Framing is checked strictly, since a body read by other rules than the
// client's is the next request: a Transfer-Encoding whose final coding is not
// chunked, one beside a Content-Length, and differing Content-Length values
// all end the read with an error, and framingFault() names the fault.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/http/http_types.hpp"

namespace tamsel {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  // The request as read so far; whole once is_done().
  Request& request() { return req_; }

  // A method longer than this ends the read with an error before the fields
  // are read, and methodTooLong() is set.
  void method_limit(size_t bytes) { methodLimit_ = bytes; }
  bool methodTooLong() const { return methodTooLong_; }

  // When the read ended with `ec`: what is wrong with the request's framing,
  // or empty when `ec` is no framing fault.
  std::string_view framingFault(const error_code& ec) const {
    namespace http = boost::beast::http;
    if (!fault_.empty()) return fault_;
    if (ec == http::error::multiple_content_length) return kDifferingLengths;
    // Beast refuses a Content-Length after a chunked coding, and a
    // Transfer-Encoding after a Content-Length, on its own.
    if (ec == http::error::bad_content_length && chunked()) return kBoth;
    if (ec == http::error::bad_transfer_encoding && sawLength_) return kBoth;
    return {};
  }

 private:
  static constexpr std::string_view kNotChunked = "Transfer-Encoding does not end in chunked";
  static constexpr std::string_view kBoth = "both Transfer-Encoding and Content-Length";
  static constexpr std::string_view kDifferingLengths = "differing Content-Length values";

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    if (method.size() > methodLimit_) {
      methodTooLong_ = true;
      ec = boost::beast::http::error::bad_method;
      return;
    }
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }

  // Never called on a request parser.
  void on_response_impl(int, string_view, int, error_code&) override {}

  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override {
    if (f == boost::beast::http::field::transfer_encoding) sawCoding_ = true;
    if (f == boost::beast::http::field::content_length) sawLength_ = true;
    req_.headers.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  // Beast frames a body as chunked only when chunked is the final coding;
  // any other Transfer-Encoding would leave the body to be read as the next
  // request.
  void on_header_impl(error_code& ec) override {
    if (!sawCoding_ || chunked()) return;
    fault_ = sawLength_ ? kBoth : kNotChunked;
    ec = boost::beast::http::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The length was checked against the body limit before this call.
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }

  std::size_t on_body_impl(string_view bytes, error_code&) override {
    req_.body.append(bytes.data(), bytes.size());
    return bytes.size();
  }

  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) override {
    req_.body.append(bytes.data(), bytes.size());
    return bytes.size();
  }

  void on_finish_impl(error_code&) override {}

  Request req_;
  size_t methodLimit_ = static_cast<size_t>(-1);
  bool methodTooLong_ = false;
  bool sawCoding_ = false;
  bool sawLength_ = false;
  std::string_view fault_;
};

}  // namespace tamsel
