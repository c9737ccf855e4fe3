// POST /markets {"ticker"}: opens a market. A ticker already open is
// refused; a new one is stored and announced to the markets channel.
#include <string>

#include "models/wsdemo/demo.hpp"
#include "models/wsdemo/request_body.hpp"

namespace wsdemo {

void Handle_post_markets(twinapi::Ctx& c) {
  const json::object* body = BodyObject(c);
  if (body == nullptr) return;
  const std::optional<std::string> ticker = NonEmptyText(*body, "ticker");
  if (!ticker) return Refuse(c, 422, "ticker must be a non-empty text");
  if (Market(c, *ticker) != nullptr) return Refuse(c, 409, "market already open");

  json::object market{{"ticker", *ticker}};
  c.Store->Put(kMarketRegister, *ticker, twinapi::MakeRecord(market));
  EmitMessage(c, kMarketOpened, json::object{{"market_ticker", *ticker}});
  c.JSON(201, market);
}

}  // namespace wsdemo
