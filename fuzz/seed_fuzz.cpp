// Seed documents through the mail twin's manifest and its after-seed hook,
// under each seed-gate mode (the input's first byte chooses). A document is
// applied whole or refused whole with a message; after an applied document
// the mail model lists its addresses and postcards without a fault. The
// world is emptied after every document, so each input starts alike.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "models/vek/twin.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/scenarios/seed.hpp"
#include "runtime/server.hpp"
#include "runtime/world/store.hpp"

namespace {

std::shared_ptr<tamsel::Server> Twin(const char* gate) {
  return vek::newTwin(twinapi::TwinSpec{}, [gate](const char* name) {
    return std::string_view(name) == "TAMSEL_SEED_GATE" ? std::string(gate) : std::string();
  });
}

// An authenticated listing of the world just seeded.
void List(tamsel::Server& twin, const char* target) {
  tamsel::Request req;
  req.method = "GET";
  req.target = target;
  req.path = target;
  req.host = "127.0.0.1";
  req.headers.Set("Authorization", "Basic dGVzdF9rZXk6");
  auto ex = std::make_shared<tamsel::Exchange>(std::move(req));
  twin.ServeHTTP(ex);
  FUZZ_CHECK(ex->finished());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::shared_ptr<tamsel::Server>> kTwins = {Twin("warn"), Twin("reject"), Twin("off")};
  fuzz::Input in(data, size);
  tamsel::Server& twin = *kTwins[in.Choose(kTwins.size())];
  const std::string_view doc = in.Rest();

  tamsel::Status err;
  std::vector<std::string> before;
  {
    auto locked = twin.LockWorld();
    before = locked.store().Keys("state_address");
    err = locked.seedRaw("fuzz", doc);
    if (!err.ok()) {
      FUZZ_CHECK(!err.message().empty());
      // Refused whole: nothing of the document was stored.
      FUZZ_CHECK(locked.store().Keys("state_address") == before);
    }
  }
  if (err.ok()) {
    List(twin, "/addresses");
    List(twin, "/postcards");
  }
  twin.Reset();
  return 0;
}
