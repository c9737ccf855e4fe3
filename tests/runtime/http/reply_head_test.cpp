// The head the front writes before a buffered reply's body: the HTTP date,
// and the bytes Beast's serializer wrote for the same reply.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <ctime>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "runtime/http/reply_head.hpp"

namespace tamsel {
namespace {

namespace http = boost::beast::http;

// Fixed timestamps pin the date text, and the encoder is then checked against a reference. Reply
// builds a response, BeastReference serializes it with Beast, EncodeReplyHead encodes the same
// response, and the two byte strings and keep-alive decisions must match exactly. Field order and
// spelling therefore count as much as content. The remaining tests cover what that comparison
// leaves out: a date taken from the clock, fields over the length limit, and control bytes that
// must make the encoder throw.
TEST(HTTPDate, IsTheFixedLengthGMTForm) {
  const struct {
    std::time_t t;
    const char* want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHTTPDate(c.t), c.want) << c.t;
}

TEST(HTTPDate, NowIsTheCurrentSecond) {
  // Read twice, each between two clock readings: a cached text from an
  // earlier second would match neither side.
  for (int i = 0; i < 2; ++i) {
    const std::time_t before = std::time(nullptr);
    const std::string now(HTTPDateNow());
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(now == FormatHTTPDate(before) || now == FormatHTTPDate(after)) << now;
  }
}

// What the front wrote with Beast for the same reply: the fields in order,
// then Date, Content-Type, Content-Length and Connection as Beast adds them.
struct BeastHead {
  // Holds the head and any body together, so a ReplyHead's bytes need the body appended before the
  // two compare.
  std::string bytes;
  bool keepAlive = false;
};

// The order of calls here decides the order of fields on the wire: the reply's own fields first,
// then the ones added below. Moving a step changes the expected bytes.
BeastHead BeastReference(BufferedResponse out, ReplyFraming framing, bool closing) {
  int status = out.status() == 0 ? 200 : out.status();
  // Runs before the status reaches Beast, whose result() throws above 999, and before the reason
  // is looked up. Both 1000 and 99 thus become 500 with the reason for 500.
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(status));
  res.reason(ReasonPhrase(status));
  bool closeRequested = false;
  for (const auto& [name, values] : out.headers()) {
    // These two describe framing, which is computed from the body below. A reply claiming length
    // 99 with body "abc" goes out with Content-Length: 3.
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    if (name == "Connection") {
      // Only a whole value equal to "close" counts, in any case, so "ClOsE" closes. The field
      // itself is never copied; keep_alive() below writes it if needed.
      for (const auto& v : values) closeRequested |= boost::beast::iequals(v, "close");
      continue;
    }
    // insert adds a line per value, where set would replace the earlier one and leave a single
    // X-Multi. It also throws std::length_error on a field that is too long.
    for (const auto& v : values) res.insert(name, v);
  }
  if (!out.headers().Has("Date")) res.set(http::field::date, HTTPDateNow());
  // For these statuses neither length, default type nor body is set, so a 204 given "dropped" ends
  // at the blank line.
  const bool bodyForbidden = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodyForbidden) {
    if (!out.headers().Has("Content-Type") && !out.body().empty()) {
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    }
    // Taken from the reply's body even for HEAD: ten bytes give Content-Length: 10 with nothing
    // after the head. An empty 200 still gets a zero length.
    res.content_length(out.body().size());
    if (!framing.head) res.body() = out.body();
  }
  // Any one of the three conditions closes. With version 11, Beast writes "Connection: close" for
  // false and no Connection field for true.
  res.keep_alive(framing.keepAlive && !closeRequested && !closing);
  std::ostringstream wire;
  wire << res;
  return BeastHead{wire.str(), res.keep_alive()};
}

// Headers are added in the order given, and a repeated name adds another value. Status 0 skips
// WriteHeader, leaving the status unset so that the default of 200 can be tested.
BufferedResponse Reply(int status, std::initializer_list<std::pair<const char*, std::string>> headers,
                       std::string body) {
  BufferedResponse out;
  for (const auto& [name, value] : headers) out.Header().Add(name, value);
  if (status != 0) out.WriteHeader(status);
  if (!body.empty()) out.Write(body);
  return out;
}

TEST(ReplyHead, WritesWhatBeastWroteForTheSameReply) {
  // A fixed date keeps the comparison exact: each side would otherwise read the clock itself, and
  // a second could pass between them.
  const std::string date = "Mon, 01 Jun 2026 10:00:00 GMT";
  const struct {
    const char* name;
    BufferedResponse out;
    // The braces in the cases give keepAlive first, then head, so {true, true} is a HEAD request
    // on a kept connection.
    ReplyFraming framing;
    bool closing;
  } cases[] = {
      {"a JSON reply with its own headers",
       Reply(200, {{"Content-Type", "application/json"}, {"X-Rate-Limit-Limit", "150"}, {"Date", date}},
             "{\"id\":1}\n"),
       {true, false}, false},
      {"no status: 200, and a body without a type is plain text", Reply(0, {{"Date", date}}, "hello"),
       {true, false}, false},
      {"an empty 200 carries a zero length and no type", Reply(200, {{"Date", date}}, ""), {true, false}, false},
      {"204 and 304 carry neither body nor length", Reply(204, {{"Date", date}}, "dropped"), {true, false}, false},
      {"304", Reply(304, {{"Date", date}, {"Etag", "\"x\""}}, ""), {true, false}, false},
      {"a 1xx status", Reply(103, {{"Date", date}, {"Link", "</a>; rel=preload"}}, ""), {true, false}, false},
      {"HEAD: the length without the body", Reply(200, {{"Date", date}}, "0123456789"), {true, true}, false},
      {"the reply asks to close, in any case", Reply(200, {{"Date", date}, {"Connection", "ClOsE"}}, "x"),
       {true, false}, false},
      {"another Connection value is dropped and the connection kept",
       Reply(200, {{"Date", date}, {"Connection", "keep-alive"}}, "x"), {true, false}, false},
      {"the client does not keep the connection", Reply(200, {{"Date", date}}, "x"), {false, false}, false},
      {"the front is shutting down", Reply(200, {{"Date", date}}, "x"), {true, false}, true},
      {"the front's own length and encoding win",
       Reply(200, {{"Date", date}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}}, "abc"),
       {true, false}, false},
      {"several values of one name, values trimmed of spaces and tabs",
       Reply(201, {{"Date", date}, {"X-Multi", " one\t"}, {"X-Multi", "\t two "}, {"X-Empty", " \t "}}, "b"),
       {true, false}, false},
      {"names kept as the headers hold them", Reply(200, {{"Date", date}, {"x_odd name", "v"}}, "b"),
       {true, false}, false},
      {"an unknown status has a made-up reason", Reply(599, {{"Date", date}}, "b"), {true, false}, false},
      {"a status of four digits is a 500", Reply(1000, {{"Date", date}}, "b"), {true, false}, false},
      {"a status under 100 is a 500", Reply(99, {{"Date", date}}, "b"), {true, false}, false},
      {"a value at the longest the wire carries", Reply(200, {{"Date", date}, {"X-Long", std::string(65533, 'v')}}, ""),
       {true, false}, false},
  };
  for (const auto& c : cases) {
    const BeastHead want = BeastReference(c.out, c.framing, c.closing);
    const ReplyHead got = EncodeReplyHead(c.out, c.framing, c.closing);
    // The encoder returns only the head and says through sendBody whether the body follows.
    // Joining them here also catches a body wrongly sent for HEAD, 204 or 304.
    const std::string wire = got.bytes + (got.sendBody ? c.out.body() : std::string());
    EXPECT_EQ(wire, want.bytes) << c.name;
    EXPECT_EQ(got.keepAlive, want.keepAlive) << c.name;
  }
}

TEST(ReplyHead, AMissingDateIsTodays) {
  const BufferedResponse out = Reply(200, {{"Content-Type", "application/json"}}, "{}");
  const std::time_t before = std::time(nullptr);
  const ReplyHead head = EncodeReplyHead(out, {true, false}, false);
  const std::time_t after = std::time(nullptr);
  // Either clock reading may match, since the second can turn during the call. The leading CR LF
  // makes sure Date starts a line of its own.
  const bool dated = head.bytes.find("\r\nDate: " + FormatHTTPDate(before) + "\r\n") != std::string::npos ||
                     head.bytes.find("\r\nDate: " + FormatHTTPDate(after) + "\r\n") != std::string::npos;
  EXPECT_TRUE(dated) << head.bytes;
}

// The longest value accepted is 65533 bytes, as the comparison above shows, so 65534 is the first
// length refused. Both encoders must throw the same exception type.
TEST(ReplyHead, AFieldTheWireCannotCarryIsRefused) {
  const struct {
    const char* name;
    BufferedResponse out;
  } cases[] = {
      {"a value one byte too long", Reply(200, {{"X-Long", std::string(65534, 'v')}}, "")},
      {"a name one byte too long", Reply(200, {{std::string(65534, 'n').c_str(), "v"}}, "")},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(BeastReference(c.out, {true, false}, false), std::length_error) << c.name;
    EXPECT_THROW(EncodeReplyHead(c.out, {true, false}, false), std::length_error) << c.name;
  }
}

// CheckReplyFields reports the offending field as a message, while EncodeReplyHead throws for the
// same reply. The NUL case passes an explicit length of 12, because a plain C string would stop at
// the NUL and lose the byte under test.
TEST(ReplyHead, AFieldThatWouldEndTheHeadEarlyIsNeverWritten) {
  const struct {
    const char* name;
    BufferedResponse out;
    std::string error;  // empty: the head is written
  } cases[] = {
      {"CR LF in a value", Reply(200, {{"X-Note", "a\r\nX-Smuggled: yes"}}, ""),
       R"(reply header "X-Note" holds CR, LF or NUL in its value)"},
      {"a bare CR in a later value", Reply(200, {{"X-Note", "fine"}, {"X-Note", "a\rb"}}, ""),
       R"(reply header "X-Note" holds CR, LF or NUL in its value)"},
      {"NUL in a value", Reply(200, {{"Content-Type", std::string("text/plain\0x", 12)}}, "b"),
       R"(reply header "Content-Type" holds CR, LF or NUL in its value)"},
      {"LF in a name", Reply(200, {{"X-A\nB", "v"}}, ""), R"(reply header name "X-A\nB" holds CR, LF or NUL)"},
      {"a tab and other control characters stay in the field", Reply(200, {{"X-Note", "a\tb\x01c\x7f"}}, ""), ""},
  };
  for (const auto& c : cases) {
    // An accepted reply must give an empty message. The expected texts are raw strings, so the
    // name with a line feed is reported with a backslash and an n, keeping the message on one
    // line.
    EXPECT_EQ(CheckReplyFields(c.out).message(), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_NO_THROW((void)EncodeReplyHead(c.out, {true, false}, false)) << c.name;
    } else {
      EXPECT_THROW((void)EncodeReplyHead(c.out, {true, false}, false), std::invalid_argument) << c.name;
    }
  }
}

}  // namespace
}  // namespace tamsel
