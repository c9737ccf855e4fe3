/*
 * Turns the JSON text of one command into a WsCommand, or into an error naming the first member of
 * the wrong type. The helpers read null as zero, empty text or an empty list and answer nullopt
 * for a wrong type, which the parser turns into that error. The params object is also kept whole,
 * so keysOf can look up a list by name later.
 */
#include "runtime/ws/command.hpp"

#include <utility>

namespace tamsel {

namespace {

// A JSON integer that fits a signed 64-bit number; null counts as 0.
std::optional<int64_t> IntMember(const json::value& v) {
  if (v.is_null()) return 0;
  if (v.is_int64()) return v.get_int64();
  return std::nullopt;
}

std::optional<std::string> TextMember(const json::value& v) {
  if (v.is_null()) return std::string();
  if (v.is_string()) return std::string(v.get_string());
  return std::nullopt;
}

// A list of texts (null entries read as empty texts); null is an empty list.
std::optional<std::vector<std::string>> TextList(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const auto& e : v.get_array()) {
    auto t = TextMember(e);
    // One bad entry fails the whole list: ["A", 1] gives nullopt, not ["A"].
    if (!t) return std::nullopt;
    out.push_back(std::move(*t));
  }
  return out;
}

std::optional<std::vector<int64_t>> IntList(const json::value& v) {
  std::vector<int64_t> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return std::nullopt;
  for (const auto& e : v.get_array()) {
    auto n = IntMember(e);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

Error WrongMember(std::string_view name, std::string_view want) {
  return InvalidArgument("\"" + std::string(name) + "\" is not " + std::string(want));
}

}  // namespace

std::optional<WsNameSet> WsCommand::tickers() const {
  // An empty market_ticker counts as absent; "A" beside market_tickers ["B"] gives both names.
  if (marketTicker.empty() && marketTickers.empty()) return std::nullopt;
  WsNameSet out(marketTickers.begin(), marketTickers.end());
  if (!marketTicker.empty()) out.insert(marketTicker);
  return out;
}

std::vector<std::string> WsCommand::keysOf(std::string_view name) const {
  const json::value* v = params.if_contains(name);
  if (!v) return {};
  auto list = TextList(*v);
  // A list of the wrong type comes back empty, just as an absent or null one does; no error is
  // reported here.
  return list ? std::move(*list) : std::vector<std::string>{};
}

Result<WsCommand> ParseWsCommand(std::string_view payload) {
  Result<json::value> doc = ParseJSON(payload);
  if (!doc.ok()) return InvalidArgument("not JSON: " + doc.error().message());
  if (!doc->is_object()) return InvalidArgument("not a JSON object");
  const json::object& o = doc->get_object();
  WsCommand c;
  if (const json::value* v = o.if_contains("id")) {
    auto id = IntMember(*v);
    if (!id) return WrongMember("id", "an integer");
    c.id = *id;
  }
  if (const json::value* v = o.if_contains("cmd")) {
    auto cmd = TextMember(*v);
    if (!cmd) return WrongMember("cmd", "a text");
    c.cmd = std::move(*cmd);
  }
  const json::value* params = o.if_contains("params");
  // Absent or null params end the parse successfully, with the fields read below left at their
  // defaults.
  if (!params || params->is_null()) return c;
  if (!params->is_object()) return WrongMember("params", "an object");
  // Copied, because the parsed document ends with this call while the command is returned.
  c.params = params->get_object();
  const json::object& p = c.params;
  // True also covers an absent member, which leaves the field untouched; only a wrong type gives
  // false.
  auto texts = [&](std::string_view name, std::vector<std::string>& into) {
    const json::value* v = p.if_contains(name);
    if (!v) return true;
    auto list = TextList(*v);
    if (!list) return false;
    into = std::move(*list);
    return true;
  };
  auto text = [&](std::string_view name, std::string& into) {
    const json::value* v = p.if_contains(name);
    if (!v) return true;
    auto t = TextMember(*v);
    if (!t) return false;
    into = std::move(*t);
    return true;
  };
  if (!texts("channels", c.channels)) return WrongMember("channels", "a list of texts");
  if (!texts("market_tickers", c.marketTickers)) return WrongMember("market_tickers", "a list of texts");
  if (!text("market_ticker", c.marketTicker)) return WrongMember("market_ticker", "a text");
  if (!text("action", c.action)) return WrongMember("action", "a text");
  // IntMember would read null as 0, so null is skipped first and leaves sid as if absent; a null
  // id does become 0.
  if (const json::value* v = p.if_contains("sid"); v && !v->is_null()) {
    auto sid = IntMember(*v);
    if (!sid) return WrongMember("sid", "an integer");
    c.sid = *sid;
  }
  if (const json::value* v = p.if_contains("sids")) {
    auto sids = IntList(*v);
    if (!sids) return WrongMember("sids", "a list of integers");
    c.sids = std::move(*sids);
  }
  return c;
}

}  // namespace tamsel
