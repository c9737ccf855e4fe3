// The one JSON writer of the system. Output is compact; object members are
// written in ascending byte order of their keys, or in their stored order for
// the records whose member order is fixed.
//
// Strings: '"' and '\\' escaped; control characters as \n, \r, \t or \u00XX;
// U+2028 and U+2029 as \u2028 and \u2029; bytes that are not valid UTF-8 as
// \ufffd; '<', '>' and '&' literal unless escapeHTML asks for \u003c, \u003e
// and \u0026.
// Numbers: integers without a fraction; doubles in the shortest form that
// reads back to the same value, plain decimal for magnitudes from 1e-6 up to
// below 1e21 and exponent form outside it (1e-7, 1.5e+21). NaN and infinities
// cannot be written: the writer reports "json: unsupported value: NaN".
#pragma once

#include <string>
#include <string_view>

#include "runtime/base/result.hpp"
#include "runtime/json/json.hpp"

namespace tamsel {

struct JSONWriteOptions {
  bool sortKeys = true;     // false: members in their stored order
  bool escapeHTML = false;  // true: <, > and & as \u003c, \u003e, \u0026
};

// Appends the value's JSON text to out (no line feed). On error, out holds
// whatever was appended before the fault.
Status AppendJSON(std::string& out, const json::value& value, const JSONWriteOptions& opts = {});
Status AppendJSON(std::string& out, const json::object& value, const JSONWriteOptions& opts = {});

// The value's JSON text followed by one line feed.
Result<std::string> EncodeJSONLine(const json::value& value, const JSONWriteOptions& opts = {});
Result<std::string> EncodeJSONLine(const json::object& value, const JSONWriteOptions& opts = {});

// Appends one JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view text, bool escapeHTML = false);

// Appends a double as the writer formats it; an error for NaN and infinities.
Status AppendJSONDouble(std::string& out, double d);

}  // namespace tamsel
