// JSON values and the one reader of the runtime. Values are Boost.JSON values;
// the reader's options are set here, once, for the whole system.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "runtime/base/result.hpp"

namespace tamsel {

namespace json = boost::json;

// Deepest nesting the reader accepts; a deeper document is not JSON.
inline constexpr std::size_t kMaxJSONDepth = 512;

// Parses one complete JSON document (surrounding white space allowed):
// - nesting up to kMaxJSONDepth levels;
// - bytes inside strings that are not valid UTF-8 become U+FFFD;
// - integers stay exact 64-bit integers (signed, or unsigned above INT64_MAX)
//   where they fit, other numbers become doubles.
// The error text names what was wrong, for messages that quote it.
Result<json::value> ParseJSON(std::string_view text);

// A number's value as a double, whatever its kind; nullopt for non-numbers.
std::optional<double> NumberAsDouble(const json::value& v);

// Length (1 to 4) of the valid UTF-8 encoding of one code point at the start
// of s; 0 when s is empty or starts with a byte that begins no valid sequence
// (a continuation byte, a truncated sequence, an overlong form, a surrogate,
// or a code point above U+10FFFF).
std::size_t ValidUTF8Length(std::string_view s) noexcept;

}  // namespace tamsel
