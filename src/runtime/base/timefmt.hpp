// World instants and their text forms.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "runtime/base/result.hpp"

namespace tamsel {

// An instant with nanosecond precision, in UTC.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, in UTC
// ("2026-01-01T00:00:00Z", "2026-02-01T00:00:00.003Z").
std::string FormatRFC3339Nano(Instant t);

// Parses an RFC 3339 time stamp (fraction optional, "Z" or a numeric offset).
Result<Instant> ParseRFC3339(std::string_view text);

}  // namespace tamsel
