// The process log: one line per message on standard error, prefixed with the
// local date and time ("2026/12/15 08:22:05 text"). Write errors are ignored.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

void Log(std::string_view text);

// The prefix a log line would carry now, without the trailing space.
std::string LogTimestamp();

}  // namespace tamsel
