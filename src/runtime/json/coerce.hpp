// Conversions that handlers apply to decoded JSON values, and record helpers.
// A number is read the same whether the reader kept it as an integer or as a
// double; nothing here fails on a value of an unexpected kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/json/json.hpp"
#include "runtime/world/store.hpp"

namespace tamsel {

// An integer from a loosely typed value: a number truncated toward zero; a
// text holding a base-10 integer, else a decimal number truncated toward
// zero; 0 for null, booleans, lists, objects and texts that are neither.
// Magnitudes past the 64-bit range saturate at its ends; NaN reads as 0.
int64_t AsInt64(const json::value& v);
// The same for a member that may be absent (null pointer): 0.
int64_t AsInt64(const json::value* v);

// Unix seconds from a number (truncated toward zero) or a non-empty text: an
// RFC 3339 date-time ("Z" or ±hh:mm, fraction allowed and dropped, so times
// before 1970 round down), else a base-10 integer. Nullopt for anything else,
// and for a number that does not fit in 64 bits.
std::optional<int64_t> ParseUnixSeconds(const json::value& v);
std::optional<int64_t> ParseUnixSeconds(const json::value* v);

// A value's text, or the empty text for anything that is not a text.
std::string AsString(const json::value& v);
std::string AsString(const json::value* v);

// A copy of a record's fields, to change and store as a new record; the
// empty object for no record.
json::object CopyRecord(const Record& record);

}  // namespace tamsel
