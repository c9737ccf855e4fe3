// GET /postcards/{psc_id}: one postcard.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_get_postcards_psc_id(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
