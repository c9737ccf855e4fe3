// DELETE /postcards/{psc_id}: cancelling a postcard.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_postcard_delete(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
