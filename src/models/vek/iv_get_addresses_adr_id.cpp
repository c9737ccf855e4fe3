// GET /addresses/{adr_id}: one address.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_get_addresses_adr_id(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
