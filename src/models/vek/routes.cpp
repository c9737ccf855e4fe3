/*
 * Binds eight method and path pairs to their handlers on the server passed in, the last step
 * newTwin takes before returning it. Addresses and postcards get four each: GET on the collection,
 * GET by id, POST and DELETE by id.
 */
#include "models/vek/twin.hpp"

namespace vek {

// The order is part of the contract: it is the order of registration.
void registerRoutes(twinapi::Server& server) {
  twinapi::Handle(server, "GET", "/addresses", Handle_iv_get_addresses);
  twinapi::Handle(server, "GET", "/addresses/{adr_id}", Handle_iv_get_addresses_adr_id);
  twinapi::Handle(server, "GET", "/postcards/{psc_id}", Handle_iv_get_postcards_psc_id);
  twinapi::Handle(server, "DELETE", "/addresses/{adr_id}", Handle_iv_op_delete_addresses_adr_id);
  twinapi::Handle(server, "GET", "/postcards", Handle_iv_op_get_postcards);
  twinapi::Handle(server, "POST", "/addresses", Handle_iv_op_post_addresses);
  twinapi::Handle(server, "POST", "/postcards", Handle_iv_post_postcards);
  twinapi::Handle(server, "DELETE", "/postcards/{psc_id}", Handle_iv_postcard_delete);
}

}  // namespace vek
