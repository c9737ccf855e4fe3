// The JSON reader: Boost.JSON's parser driven by a handler of our own, so that
// strings are repaired to valid UTF-8 and doubles are converted exactly as the
// document spells them, while the values are built.
#include "runtime/json/json.hpp"
#include "runtime/json/parse_into.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>

namespace tamsel {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

std::size_t SequenceLength(const unsigned char* p, std::size_t avail) noexcept {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // continuation byte, or lead of an overlong form
  if (c < 0xE0) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    // E0 needs A0..BF after it (no overlong forms), ED needs 80..9F (no surrogates).
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    // F0 needs 90..BF (no overlong forms), F4 needs 80..8F (nothing past U+10FFFF).
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

bool IsValidUTF8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    // Skip ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = SequenceLength(p, static_cast<std::size_t>(end - p));
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Appends s with every byte that does not start a valid sequence replaced by
// U+FFFD, one replacement per such byte.
void AppendRepairedUTF8(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p != end) {
    const auto* run = p;
    std::size_t n;
    while (p != end && (n = SequenceLength(p, static_cast<std::size_t>(end - p))) != 0) p += n;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p != end) {
      out.append(kReplacementChar);
      ++p;
    }
  }
}

// Builds values on a value_stack. Strings, keys and numbers that arrive in
// pieces are gathered in scratch buffers first.
class Builder {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  bool numberOutOfRange = false;

  void Reset(json::storage_ptr sp) {
    st.reset(std::move(sp));
    text_.clear();
    repaired_.clear();
    number_.clear();
    numberOutOfRange = false;
  }

  // Frees scratch memory kept from an unusually large document.
  void Trim() {
    constexpr std::size_t kKeep = 64 * 1024;
    if (text_.capacity() > kKeep) std::string().swap(text_);
    if (repaired_.capacity() > kKeep) std::string().swap(repaired_);
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(Text(s));
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(Text(s));
    text_.clear();
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    // "-0" is negative zero, which only a double can hold.
    const bool negativeZero = i == 0 && (number_.empty() ? s.front() : number_.front()) == '-';
    number_.clear();
    if (negativeZero) {
      st.push_double(-0.0);
    } else {
      st.push_int64(i);
    }
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double approx, json::string_view s, json::error_code& ec) {
    // The parser's own conversion can be off in the last bit; from_chars
    // rounds correctly.
    std::string_view digits(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(digits);
      digits = number_;
    }
    double d = 0;
    const auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    number_.clear();
    if (err == std::errc::result_out_of_range) {
      if (std::isinf(approx) || std::fabs(approx) >= 1) {
        numberOutOfRange = true;
        ec = json::error::exception;
        return false;
      }
      d = digits.front() == '-' ? -0.0 : 0.0;  // underflow
    } else if (err != std::errc() || ptr != digits.data() + digits.size()) {
      d = approx;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The whole text of a string or key, as valid UTF-8.
  std::string_view Text(json::string_view last) {
    std::string_view s(last.data(), last.size());
    if (!text_.empty()) {
      text_.append(s);
      s = text_;
    }
    if (IsValidUTF8(s)) return s;
    repaired_.clear();
    AppendRepairedUTF8(repaired_, s);
    return repaired_;
  }

  std::string text_;
  std::string repaired_;
  std::string number_;
};

json::parse_options ReaderOptions() {
  json::parse_options opt;
  opt.max_depth = kMaxJSONDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = true;
  return opt;
}

using Parser = json::basic_parser<Builder>;

// Documents larger than this are parsed by a parser of their own, so a thread
// does not keep the memory of its largest document.
constexpr std::size_t kReusedParserLimit = 1 << 20;

std::string ErrorText(const json::error_code& ec) {
  if (ec == json::error::incomplete) return "unexpected end of JSON input";
  if (ec == json::error::extra_data) return "invalid data after the top-level value";
  if (ec == json::error::too_deep) return "nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";
  return ec.message();
}

Result<json::value> RunParser(Parser& p, std::string_view text, const json::storage_ptr& sp) {
  p.reset();
  p.handler().Reset(sp);
  json::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) {
    // What was built so far goes now, while its storage is sure to be alive.
    p.handler().st.reset();
    if (p.handler().numberOutOfRange) return Error("number out of range");
    return Error(ErrorText(ec));
  }
  json::value v = p.handler().st.release();
  p.handler().Trim();
  return v;
}

Result<json::value> ParseOnce(std::string_view text, const json::storage_ptr& sp) {
  static const json::parse_options opts = ReaderOptions();
  if (text.size() > kReusedParserLimit) {
    Parser p(opts);
    return RunParser(p, text, sp);
  }
  thread_local Parser p(opts);
  return RunParser(p, text, sp);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The \uXXXX escape at s[i] ('\\' at i), or -1 when there is none there.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long u = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return -1;
    const char c = s[k];
    u = u * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return u;
}

// The parser refuses \u escapes of unpaired surrogates; a copy of the text
// with each of them turned into \ufffd, or nullopt when there are none.
std::optional<std::string> WithoutLoneSurrogates(std::string_view s) {
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    const long u = EscapedUnit(s, i);
    if (u < 0xD800 || u > 0xDFFF) {
      ++i;  // the escaped character
      continue;
    }
    if (u <= 0xDBFF) {
      const long low = EscapedUnit(s, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!out) out.emplace(s);
    out->replace(i, 6, "\\ufffd");
    i += 5;
  }
  return out;
}

}  // namespace

std::size_t ValidUTF8Length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  return SequenceLength(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

Result<json::value> ParseJSON(std::string_view text) { return ParseJSON(text, json::storage_ptr()); }

Result<json::value> ParseJSON(std::string_view text, json::storage_ptr sp) {
  try {
    Result<json::value> r = ParseOnce(text, sp);
    if (!r.ok()) {
      if (std::optional<std::string> fixed = WithoutLoneSurrogates(text)) return ParseOnce(*fixed, sp);
    }
    return r;
  } catch (const std::exception& e) {
    return Error(std::string("reading JSON: ") + e.what());
  } catch (...) {
    return Error("reading JSON: unknown failure");
  }
}

std::optional<double> NumberAsDouble(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    default:
      return std::nullopt;
  }
}

}  // namespace tamsel
