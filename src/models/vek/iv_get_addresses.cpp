// GET /addresses: the address list.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_get_addresses(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
