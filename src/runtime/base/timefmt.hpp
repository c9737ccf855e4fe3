// World instants and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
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

// A time stamp of any year from 0000 to 9999: whole seconds since the Unix
// epoch (rounded down) and the nanoseconds past them.
struct RFC3339Stamp {
  int64_t unixSeconds = 0;
  int64_t nanos = 0;
};

// Reads the form ParseRFC3339 reads at any four-digit year, so that a
// caller can tell a stamp outside what an Instant holds from a malformed
// one ("parsing time …: not RFC 3339", as ParseRFC3339 says it).
Result<RFC3339Stamp> ReadRFC3339(std::string_view text);

}  // namespace tamsel
