// The WebSocket command decoder: any bytes either decode or are refused with
// a message, and never a text that is not JSON; the same text decodes the
// same way twice; a decoded command's tickers are exactly its
// "market_ticker" (when not empty) and its "market_tickers"; and its
// params' keys read back for any member name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "runtime/json/json.hpp"
#include "runtime/ws/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tamsel::Result<tamsel::WsCommand> c = tamsel::ParseWsCommand(text);
  if (!c.ok()) {
    FUZZ_CHECK(c.error().kind() == tamsel::ErrorKind::InvalidArgument);
    FUZZ_CHECK(!c.error().message().empty());
    FUZZ_CHECK(!tamsel::ParseWsCommand(text).ok());
    return 0;
  }
  FUZZ_CHECK(tamsel::ParseJSON(text).ok());

  tamsel::Result<tamsel::WsCommand> again = tamsel::ParseWsCommand(text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->id == c->id && again->cmd == c->cmd && again->channels == c->channels);
  FUZZ_CHECK(again->marketTicker == c->marketTicker && again->marketTickers == c->marketTickers);
  FUZZ_CHECK(again->sid == c->sid && again->sids == c->sids && again->action == c->action);
  FUZZ_CHECK(again->params == c->params);

  const std::optional<tamsel::WsNameSet> tickers = c->tickers();
  if (c->marketTicker.empty() && c->marketTickers.empty()) {
    FUZZ_CHECK(!tickers);
  } else {
    FUZZ_CHECK(tickers.has_value());
    size_t named = c->marketTickers.size() + (c->marketTicker.empty() ? 0 : 1);
    FUZZ_CHECK(tickers->size() <= named);
    if (!c->marketTicker.empty()) FUZZ_CHECK(tickers->contains(c->marketTicker));
    for (const std::string& t : c->marketTickers) FUZZ_CHECK(tickers->contains(t));
  }

  for (const auto& member : c->params) {
    const std::vector<std::string> keys = c->keysOf(member.key());
    if (!keys.empty()) FUZZ_CHECK(member.value().is_array() && member.value().get_array().size() == keys.size());
  }
  FUZZ_CHECK(c->keysOf("").empty() || c->params.contains(""));
  return 0;
}
