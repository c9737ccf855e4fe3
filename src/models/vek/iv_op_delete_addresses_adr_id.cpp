// DELETE /addresses/{adr_id}: deleting an address.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_op_delete_addresses_adr_id(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
