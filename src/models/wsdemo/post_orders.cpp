// POST /orders {"ticker", "qty", "client_ref"?}: places an order on an open
// market. The order is stored under its id, drawn from the order sequence,
// and its event belongs to the caller: other actors see it without the
// caller's own reference.
#include <string>

#include "models/wsdemo/demo.hpp"
#include "models/wsdemo/request_body.hpp"

namespace wsdemo {

void Handle_post_orders(twinapi::Ctx& c) {
  const json::object* body = BodyObject(c);
  if (body == nullptr) return;
  const std::optional<std::string> ticker = NonEmptyText(*body, "ticker");
  if (!ticker) return Refuse(c, 422, "ticker must be a non-empty text");
  const std::optional<int64_t> qty = PositiveInteger(*body, "qty");
  if (!qty) return Refuse(c, 422, "qty must be a positive integer");
  const json::value* clientRef = body->if_contains("client_ref");
  if (clientRef != nullptr && !clientRef->is_string()) return Refuse(c, 422, "client_ref must be a text");
  if (Market(c, *ticker) == nullptr) return Refuse(c, 404, "market not found");

  const int64_t id = c.NextSeq(kOrderSequence);
  json::object order{{"order_id", id}, {"market_ticker", *ticker}, {"qty", *qty}};
  if (clientRef != nullptr) order["client_ref"] = *clientRef;
  c.Store->Put(kOrderRegister, std::to_string(id), twinapi::MakeRecord(order));
  EmitMessage(c, kOrderCreated, order, c.Store->Actor());
  c.JSON(201, order);
}

}  // namespace wsdemo
