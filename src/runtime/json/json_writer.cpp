/*
 * Turns JSON values into text appended to a caller's string. A short-lived Writer walks the value
 * recursively, its methods sharing one output string and one set of options by reference. Strings
 * and doubles go through free functions that callers can also use on their own. A NaN or infinite
 * double is the one source of failure; its Status passes straight up through the levels and leaves
 * the text written so far in place. EncodeLine builds a string of its own, so there the partial
 * text is dropped.
 */
#include "runtime/json/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tamsel {

namespace {

// How a byte below 0x80 is written inside a string.
enum class AsciiClass : unsigned char { kLiteral, kEscape, kHTML };

constexpr std::array<AsciiClass, 128> MakeAsciiClasses() {
  // Value-initialization makes each entry kLiteral, the enumerator with value 0, so just the
  // exceptions are set below; 0x7F stays literal.
  std::array<AsciiClass, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = AsciiClass::kEscape;
  t['"'] = AsciiClass::kEscape;
  t['\\'] = AsciiClass::kEscape;
  t['<'] = AsciiClass::kHTML;
  t['>'] = AsciiClass::kHTML;
  t['&'] = AsciiClass::kHTML;
  return t;
}

constexpr std::array<AsciiClass, 128> kAsciiClasses = MakeAsciiClasses();

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

template <class Int>
void AppendInteger(std::string& out, Int i) {
  // The longest 64-bit integers take 20 characters (INT64_MIN with its sign, or UINT64_MAX), so
  // to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// A count of zero or less adds nothing, so callers can pass a computed difference unchecked.
void AppendZeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

class Writer {
 public:
  Writer(std::string& out, const JSONWriteOptions& opts) : out_(out), opts_(opts) {}

  // Recursion goes one level deeper for each nested array or object, so stack use follows the
  // depth of the value.
  Status Write(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out_.append("null");
        return Status::Ok();
      case json::kind::bool_:
        out_.append(v.get_bool() ? "true" : "false");
        return Status::Ok();
      case json::kind::int64:
        AppendInteger(out_, v.get_int64());
        return Status::Ok();
      case json::kind::uint64:
        AppendInteger(out_, v.get_uint64());
        return Status::Ok();
      case json::kind::double_:
        return AppendJSONDouble(out_, v.get_double());
      case json::kind::string: {
        const json::string& s = v.get_string();
        AppendJSONString(out_, std::string_view(s.data(), s.size()), opts_.escapeHTML);
        return Status::Ok();
      }
      case json::kind::array:
        return WriteArray(v.get_array());
      case json::kind::object:
        return WriteObject(v.get_object());
    }
    return Status::Ok();
  }

  Status WriteObject(const json::object& o) {
    out_.push_back('{');
    // Sorting is skipped when the members already stand in key order, which saves the pointer
    // array and the sort for such objects.
    Status st = opts_.sortKeys && !IsSorted(o) ? WriteSorted(o) : WriteStored(o);
    if (!st.ok()) return st;
    out_.push_back('}');
    return Status::Ok();
  }

 private:
  using Member = json::key_value_pair;

  static std::string_view Key(const Member& m) {
    const json::string_view k = m.key();
    return std::string_view(k.data(), k.size());
  }

  Status WriteArray(const json::array& a) {
    out_.push_back('[');
    bool first = true;
    for (const json::value& e : a) {
      if (!first) out_.push_back(',');
      first = false;
      if (Status st = Write(e); !st.ok()) return st;
    }
    out_.push_back(']');
    return Status::Ok();
  }

  Status WriteMember(const Member& m, bool first) {
    if (!first) out_.push_back(',');
    AppendJSONString(out_, Key(m), opts_.escapeHTML);
    out_.push_back(':');
    return Write(m.value());
  }

  Status WriteStored(const json::object& o) {
    bool first = true;
    for (const Member& m : o) {
      if (Status st = WriteMember(m, first); !st.ok()) return st;
      first = false;
    }
    return Status::Ok();
  }

  Status WriteSorted(const json::object& o) {
    // Small objects sort their member pointers on the stack.
    constexpr std::size_t kOnStack = 32;
    // Left uninitialized on purpose of speed: entries between begin and end are filled before they
    // are read. The pointers refer to members of o, which is const and outlives the call, so no
    // key or value is copied.
    std::array<const Member*, kOnStack> local;
    std::vector<const Member*> heap;
    const Member** begin = local.data();
    if (o.size() > kOnStack) {
      heap.resize(o.size());
      begin = heap.data();
    }
    const Member** end = begin;
    for (const Member& m : o) *end++ = &m;
    // string_view compares chars as unsigned bytes, so "Z" (5A) sorts before "a" (61) and
    // non-ASCII keys come after ASCII ones. An object holds each key once, so the unstable sort
    // still gives one fixed order.
    std::sort(begin, end, [](const Member* a, const Member* b) { return Key(*a) < Key(*b); });
    for (const Member** it = begin; it != end; ++it) {
      if (Status st = WriteMember(**it, it == begin); !st.ok()) return st;
    }
    return Status::Ok();
  }

  static bool IsSorted(const json::object& o) {
    const Member* prev = nullptr;
    for (const Member& m : o) {
      if (prev != nullptr && Key(m) < Key(*prev)) return false;
      prev = &m;
    }
    return true;
  }

  std::string& out_;
  const JSONWriteOptions& opts_;
};

}  // namespace

// Copies unescaped stretches in bulk: run marks the first byte not yet written, and each escape
// first flushes up to p, then restarts run behind the escaped bytes. For a"b that is a, then \",
// then b in the last flush. The text must not be a view into out, since appending can move out's
// buffer.
void AppendJSONString(std::string& out, std::string_view text, bool escapeHTML) {
  out.push_back('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* run = begin;  // start of the bytes not yet appended
  const auto flush = [&](const unsigned char* upTo) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upTo - run));
  };
  const unsigned char* p = begin;
  while (p != end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      const AsciiClass cls = kAsciiClasses[c];
      if (cls == AsciiClass::kLiteral || (cls == AsciiClass::kHTML && !escapeHTML)) {
        ++p;
        continue;
      }
      flush(p);
      AppendEscapedAscii(out, c);
      run = ++p;
      continue;
    }
    const std::size_t n =
        ValidUTF8Length(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
    if (n == 0) {
      flush(p);
      out.append("\\ufffd");
      run = ++p;
      continue;
    }
    // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR are E2 80 A8/A9.
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush(p);
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
      run = p;
      continue;
    }
    p += n;
  }
  // Writes the stretch after the last escape, or the whole text when nothing needed escaping.
  flush(p);
  out.push_back('"');
}

Status AppendJSONDouble(std::string& out, double d) {
  if (std::isnan(d)) return Error("json: unsupported value: NaN");
  if (std::isinf(d)) return Error(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Zero is settled here because it lies below 1e-6 and would otherwise come out in exponent form.
  // Keeping the sign lets -0.0 survive a round trip, as the reader turns "-0" back into a negative
  // zero double.
  if (d == 0) {
    out.append(std::signbit(d) ? "-0" : "0");
    return Status::Ok();
  }

  // Shortest round-trip digits and the decimal exponent, from the form
  // "-d.ddde+XX".
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The shortest form of a double has at most 17 significant digits. Without the point they read
  // as d.ddd times ten to exp: 12.5 gives digits 125, n 3 and exp 1.
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  int exp = 0;
  // from_chars takes no leading '+', so parsing starts behind the sign, which the scientific form
  // writes for positive exponents too.
  std::from_chars(p + 1, r.ptr, exp);
  if (negExp) exp = -exp;

  const double a = std::fabs(d);
  if (a >= 1e-6 && a < 1e21) {
    // The last digit stands at power exp - (n - 1); at zero or above there is no fraction. 150 has
    // digits 15 and exp 2, so one zero is added. 12.5 takes the next branch and splits after exp +
    // 1 = 2 digits. 0.00125 has exp -3 and gets two zeros after "0.".
    if (exp >= n - 1) {  // an integer
      out.append(digits, static_cast<std::size_t>(n));
      AppendZeros(out, exp - (n - 1));
    } else if (exp >= 0) {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    } else {
      out.append("0.");
      AppendZeros(out, -exp - 1);
      out.append(digits, static_cast<std::size_t>(n));
    }
    return Status::Ok();
  }

  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(negExp ? '-' : '+');
  // The sign is already written, so the magnitude goes out without zero padding: 1e-7, not 1e-07.
  AppendInteger(out, negExp ? -exp : exp);
  return Status::Ok();
}

Status AppendJSON(std::string& out, const json::value& value, const JSONWriteOptions& opts) {
  return Writer(out, opts).Write(value);
}

Status AppendJSON(std::string& out, const json::object& value, const JSONWriteOptions& opts) {
  return Writer(out, opts).WriteObject(value);
}

namespace {

// A reply's first allocation: most bodies fit, and growing a string from
// empty would copy it several times over.
constexpr std::size_t kLineReserve = 1024;

// The template keeps the argument's static type, so the matching AppendJSON overload is chosen and
// an object need not be wrapped in a value first.
template <class Value>
Result<std::string> EncodeLine(const Value& value, const JSONWriteOptions& opts) {
  std::string out;
  out.reserve(kLineReserve);
  if (Status st = AppendJSON(out, value, opts); !st.ok()) return st.error();
  out.push_back('\n');
  return out;
}

}  // namespace

Result<std::string> EncodeJSONLine(const json::value& value, const JSONWriteOptions& opts) {
  return EncodeLine(value, opts);
}

Result<std::string> EncodeJSONLine(const json::object& value, const JSONWriteOptions& opts) {
  return EncodeLine(value, opts);
}

}  // namespace tamsel
