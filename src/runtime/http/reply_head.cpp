/*
 * Turns a buffered reply into the bytes of its HTTP/1.1 head and decides whether a body follows
 * and whether the connection stays open. The status line comes first, then the reply's own fields,
 * then the ones computed here: date, default content type, length and connection. Framing fields
 * set by the handler are not copied, so the head carries only the framing worked out here.
 * Appending a field throws on bad input, while CheckReplyFields reports breaking bytes as an
 * error, so calling it beforehand avoids that exception. The current date is cached per thread.
 */
#include "runtime/http/reply_head.hpp"

#include <stdexcept>

#include "runtime/base/text.hpp"

namespace tamsel {

namespace {

// A field's name or value, with the two bytes after the name or the value,
// must fit in 16 bits.
constexpr size_t kMaxFieldPart = 65535 - 2;

// For these statuses the head gets neither a Content-Length nor a default Content-Type.
bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// "close" in any case.
bool IsClose(std::string_view v) {
  static constexpr std::string_view kClose = "close";
  if (v.size() != kClose.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = (v[i] >= 'A' && v[i] <= 'Z') ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != kClose[i]) return false;
  }
  return true;
}

// An all-blank value gives an empty view, since the second loop stops where the first ended. The
// view shares the caller's bytes.
std::string_view TrimSpaceAndTab(std::string_view s) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && (s[first] == ' ' || s[first] == '\t')) ++first;
  while (last > first && (s[last - 1] == ' ' || s[last - 1] == '\t')) --last;
  return s.substr(first, last - first);
}

// CR and LF end a field; NUL ends it for some readers.
bool BreaksField(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// All checks come before the first append, so a throw leaves the output as it was. The size limit
// applies to the value before trimming.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (name.size() > kMaxFieldPart) throw std::length_error("field name too large");
  if (value.size() > kMaxFieldPart) throw std::length_error("field value too large");
  if (BreaksField(name) || BreaksField(value)) throw std::invalid_argument("field holds CR, LF or NUL");
  value = TrimSpaceAndTab(value);
  out.append(name);
  out += ": ";
  out.append(value);
  out += "\r\n";
}

// Digits are produced lowest first and so written backwards from the buffer's end: 205 stores '5',
// '0', '2'. The do-while makes 0 come out as "0", and 24 bytes exceed the 20 digits of the largest
// 64-bit number.
void AppendDecimal(std::string& out, size_t n) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

// Needs v in 0 to 99; 7 gives "07".
void Format2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

constexpr size_t kHTTPDateSize = 29;

// Writes exactly kHTTPDateSize bytes and no terminating NUL. Time 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT": weekday 4 picks the three letters at offset 12 of kDays.
void FormatHTTPDateInto(std::time_t t, char* out) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Years past 9999 do not fit the format; they are not reached.
  const int year = utc.tm_year + 1900;
  char* p = out;
  p[0] = kDays[utc.tm_wday * 3];
  p[1] = kDays[utc.tm_wday * 3 + 1];
  p[2] = kDays[utc.tm_wday * 3 + 2];
  p[3] = ',';
  p[4] = ' ';
  Format2(p + 5, utc.tm_mday);
  p[7] = ' ';
  p[8] = kMonths[utc.tm_mon * 3];
  p[9] = kMonths[utc.tm_mon * 3 + 1];
  p[10] = kMonths[utc.tm_mon * 3 + 2];
  p[11] = ' ';
  // The year goes out as two pairs: 1970 is 19, then 70.
  Format2(p + 12, year / 100 % 100);
  Format2(p + 14, year % 100);
  p[16] = ' ';
  Format2(p + 17, utc.tm_hour);
  p[19] = ':';
  Format2(p + 20, utc.tm_min);
  p[22] = ':';
  Format2(p + 23, utc.tm_sec);
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  std::string out(kHTTPDateSize, '\0');
  FormatHTTPDateInto(t, out.data());
  return out;
}

std::string_view HTTPDateNow() {
  // Each thread keeps its own copy: no lock, and a second's replies share
  // one formatting.
  struct Cached {
    std::time_t second = -1;
    char text[kHTTPDateSize];
  };
  thread_local Cached cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    FormatHTTPDateInto(now, cached.text);
    cached.second = now;
  }
  // The view points into this thread's cache, which a later call on the thread may overwrite, so
  // copy the text to keep it.
  return std::string_view(cached.text, kHTTPDateSize);
}

// Stops at the first offending field in name order. Sizes are not checked here, so AppendField can
// still throw for an oversized one.
Status CheckReplyFields(const BufferedResponse& out) {
  for (const auto& [name, values] : out.headers()) {
    if (BreaksField(name)) return Error("reply header name " + Quote(name) + " holds CR, LF or NUL");
    for (const auto& v : values) {
      if (BreaksField(v)) return Error("reply header " + Quote(name) + " holds CR, LF or NUL in its value");
    }
  }
  return Status::Ok();
}

// A code without a known text, such as 299, gives "status code 299".
std::string ReasonPhrase(int status) {
  std::string_view text = StatusText(status);
  return text.empty() ? "status code " + std::to_string(status) : std::string(text);
}

ReplyHead EncodeReplyHead(const BufferedResponse& out, ReplyFraming framing, bool closing) {
  return EncodeReplyHead(out, framing, closing, out.body().size());
}

// The length is passed separately because the body need not be in the buffered reply.
ReplyHead EncodeReplyHead(const BufferedResponse& out, ReplyFraming framing, bool closing, size_t bodyLength) {
  // No status sent means 200, while 42 or 1000 becomes 500 below.
  int status = out.status() == 0 ? 200 : out.status();
  // A status line holds three digits.
  if (status < 100 || status > 999) status = 500;
  ReplyHead head;
  std::string& bytes = head.bytes;
  bytes.reserve(256);
  bytes += "HTTP/1.1 ";
  AppendDecimal(bytes, static_cast<size_t>(status));
  bytes += ' ';
  const std::string_view reason = StatusText(status);
  if (reason.empty()) {
    bytes += ReasonPhrase(status);
  } else {
    bytes.append(reason);
  }
  bytes += "\r\n";

  bool closeRequested = false;
  for (const auto& [name, values] : out.headers()) {
    // Exact comparison is enough because the map's keys are canonical. Copying these would put a
    // second framing beside the length written below.
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    // Connection values are only searched for "close"; the field itself is written at the end from
    // the final decision.
    if (name == "Connection") {
      for (const auto& v : values) closeRequested |= IsClose(v);
      continue;
    }
    for (const auto& v : values) AppendField(bytes, name, v);
  }
  if (!out.headers().Has("Date")) AppendField(bytes, "Date", HTTPDateNow());
  const size_t length = bodyLength;
  if (!BodyForbidden(status)) {
    if (!out.headers().Has("Content-Type") && length != 0) {
      AppendField(bytes, "Content-Type", "text/plain; charset=utf-8");
    }
    bytes += "Content-Length: ";
    AppendDecimal(bytes, length);
    bytes += "\r\n";
    // A HEAD reply still announces the length, but its body is held back.
    head.sendBody = !framing.head && length != 0;
  }
  // Any one of the three can close the connection: the framing, the handler's header or the
  // caller.
  head.keepAlive = framing.keepAlive && !closeRequested && !closing;
  if (!head.keepAlive) {
    // HTTP/1.1 connections persist by default, so only an HTTP/1.0 client needs to be told that
    // this one stays open.
    bytes += "Connection: close\r\n";
  } else if (framing.http10) {
    bytes += "Connection: keep-alive\r\n";
  }
  bytes += "\r\n";
  return head;
}

}  // namespace tamsel
