// GET /postcards: the postcard list.
#include "models/vek/twin.hpp"

namespace vek {

void Handle_iv_op_get_postcards(twinapi::Ctx& c) { NotImplemented(c); }

}  // namespace vek
