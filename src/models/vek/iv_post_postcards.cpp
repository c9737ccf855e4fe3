// POST /postcards: creating a postcard.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_post_postcards(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
