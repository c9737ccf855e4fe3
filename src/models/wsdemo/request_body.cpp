/*
 * Reads and checks the members of a JSON request body for the demo's handlers, and sends their
 * answers and events. A handler calls BodyObject first and stops on null, because the refusal has
 * then already been sent. The member readers only return nullopt and leave the refusal to the
 * handler.
 */
#include "models/wsdemo/request_body.hpp"

#include <utility>

#include "models/wsdemo/demo.hpp"

namespace wsdemo {

const json::object* BodyObject(twinapi::Ctx& c) {
  const twinapi::BodyOutcome decoded = c.BodyResult();
  if (decoded.decode != twinapi::BodyDecoded || decoded.body == nullptr) {
    Refuse(c, 400, "body must be a JSON object");
    return nullptr;
  }
  return decoded.body;
}

void Refuse(twinapi::Ctx& c, int status, std::string_view message) { c.JSON(status, twinapi::MessageBody(message)); }

std::optional<std::string> NonEmptyText(const json::object& body, std::string_view name) {
  const json::value* v = body.if_contains(name);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<int64_t> PositiveInteger(const json::object& body, std::string_view name) {
  const json::value* v = body.if_contains(name);
  // The test is on how the number is stored, so one held as a double or as an unsigned integer
  // gives nullopt, as 0 and -3 do.
  if (v == nullptr || !v->is_int64() || v->get_int64() <= 0) return std::nullopt;
  return v->get_int64();
}

twinapi::Record Market(const twinapi::Ctx& c, std::string_view ticker) { return c.Store->Get(kMarketRegister, ticker); }

void EmitMessage(twinapi::Ctx& c, std::string_view type, json::object msg, std::string owner) {
  twinapi::EgressEvent ev;
  ev.Effect = std::string(type);
  ev.Type = std::string(type);
  ev.Owner = std::move(owner);
  ev.Payload = json::object{{"msg", std::move(msg)}};
  c.Egress->Emit(std::move(ev));
}

}  // namespace wsdemo
