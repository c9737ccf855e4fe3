// POST /addresses: creating an address.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_op_post_addresses(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
