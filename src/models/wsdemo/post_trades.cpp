// POST /trades {"ticker", "price", "qty"}: reports a trade on an open
// market. Trades are not stored; they exist only as events on the trades
// channel.
#include <string>

#include "models/wsdemo/demo.hpp"
#include "models/wsdemo/request_body.hpp"

namespace wsdemo {

void Handle_post_trades(twinapi::Ctx& c) {
  const json::object* body = BodyObject(c);
  if (body == nullptr) return;
  const std::optional<std::string> ticker = NonEmptyText(*body, "ticker");
  if (!ticker) return Refuse(c, 422, "ticker must be a non-empty text");
  // The price keeps the number as it was sent, whole or not.
  const json::value* price = body->if_contains("price");
  if (price == nullptr || !price->is_number() || !(price->to_number<double>() > 0)) {
    return Refuse(c, 422, "price must be a positive number");
  }
  const std::optional<int64_t> qty = PositiveInteger(*body, "qty");
  if (!qty) return Refuse(c, 422, "qty must be a positive integer");
  if (Market(c, *ticker) == nullptr) return Refuse(c, 404, "market not found");

  json::object trade{{"market_ticker", *ticker}, {"price", *price}, {"qty", *qty}};
  EmitMessage(c, kTrade, trade);
  c.JSON(201, trade);
}

}  // namespace wsdemo
