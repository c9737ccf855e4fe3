// The decoding of one WebSocket command frame: the payload's text in, a
// decoded command or the reason it is none out.
//
// Pure: no locks, no world, no sockets; the same text always decodes the
// same way. What a command means (which channels exist, which keys a keyed
// channel reads from `params`, what a subscription may do) is left to its
// caller.
//
// A command is a JSON object whose known members have their types:
//   "id"      integer (signed 64-bit)          default 0
//   "cmd"     text                             default empty
//   "params"  object, with these members read:
//     "channels", "market_tickers"  lists of texts
//     "market_ticker", "action"     texts
//     "sid"                          integer
//     "sids"                         list of integers
// A null member counts as absent, a null entry of a list as 0 or the empty
// text; other members are kept (in `params`) but not checked. Anything else,
// including a known member of another type, is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"
#include "runtime/json/json.hpp"

namespace tamsel {

// The same alias as gateway_config.hpp's (the compiler refuses the two if
// they ever differ), declared here so the decoder stays clear of the world.
using WsNameSet = std::set<std::string, std::less<>>;

// A decoded command frame.
struct WsCommand {
  int64_t id = 0;
  std::string cmd;
  std::vector<std::string> channels;
  std::string marketTicker;
  std::vector<std::string> marketTickers;
  std::optional<int64_t> sid;  // absent when missing or null
  std::vector<int64_t> sids;
  std::string action;
  json::object params;  // every member, for the keyed channels' own

  // "market_ticker" when not empty with every entry of "market_tickers";
  // absent when both are empty.
  std::optional<WsNameSet> tickers() const;

  // The texts of the params member `name`; empty when it is missing or not
  // a list of texts.
  std::vector<std::string> keysOf(std::string_view name) const;
};

// Decodes one frame's payload; an InvalidArgument error names what makes it
// no command.
Result<WsCommand> ParseWsCommand(std::string_view payload);

}  // namespace tamsel
