#include "models/vek/twin.hpp"

#include "models/vek/address_order.hpp"
#include "models/vek/mail.hpp"

namespace vek {

std::shared_ptr<twinapi::Server> newTwin(twinapi::TwinSpec spec, const twinapi::EnvLookup& env) {
  spec.ProductName = kProductName;
  spec.Version = kVersion;
  spec.CanonicalWorld = kCanonicalWorld;
  spec.ModelHash = kModelHash;
  spec.Auth = twinapi::AuthSpec{};
  spec.Auth.Scheme = "basic";
  spec.SeedManifest = Manifest();
  // A caller (a test) may bring worlds of its own instead of the canonical one.
  if (spec.ScenarioPacks.empty()) spec.AddScenarioPack(&EmbeddedScenarios(), "scenarios");
  spec.Indexes[std::string(kAddressRegister)] = {AddressListingIndex()};
  spec.Indexes[std::string(kPostcardRegister)] = PostcardListingIndexes();
  auto server = twinapi::New(spec, env);
  registerRoutes(*server);
  return server;
}

}  // namespace vek
