#include <utility>

#include "models/wsdemo/demo.hpp"

namespace wsdemo {

std::shared_ptr<twinapi::Server> newTwin(twinapi::TwinSpec spec, const twinapi::EnvLookup& env) {
  spec.ProductName = kProductName;
  spec.Version = kVersion;
  spec.ModelHash = kModelHash;
  DescribeHelp(spec);
  spec.CanonicalWorld = kEmptyWorld;
  // Bodies are JSON whatever their Content-Type says; anything else is
  // refused rather than read as a form.
  spec.BodyPolicy = "json";
  spec.Indexes[std::string(kOrderRegister)] = {OrdersByMarketIndex()};
  twinapi::WSGatewayConfig cfg = GatewayConfig(env);
  spec.Mounts.push_back(twinapi::MountSpec{
      kGatewayPrefix, [cfg = std::move(cfg)](twinapi::Server& s) { return twinapi::WSGateway(s, cfg); }});
  // A caller (a test) may bring worlds of its own.
  if (spec.ScenarioPacks.empty()) spec.AddScenarioPack(&EmbeddedScenarios(), "scenarios");
  auto server = twinapi::New(spec, env);
  registerRoutes(*server);
  return server;
}

// The order of registration is the order the routes are listed in.
void registerRoutes(twinapi::Server& server) {
  twinapi::Handle(server, "POST", "/markets", Handle_post_markets);
  twinapi::Handle(server, "POST", "/orders", Handle_post_orders);
  twinapi::Handle(server, "POST", "/notes", Handle_post_notes);
  twinapi::Handle(server, "POST", "/trades", Handle_post_trades);
}

}  // namespace wsdemo
