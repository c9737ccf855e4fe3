#include "models/vek/twin.hpp"

namespace vek {

// The order is part of the contract: it is the order of registration.
void registerRoutes(twinapi::Server& server) {
  server.Handle("GET", "/addresses", Handle_iv_get_addresses);
  server.Handle("GET", "/addresses/{adr_id}", Handle_iv_get_addresses_adr_id);
  server.Handle("GET", "/postcards/{psc_id}", Handle_iv_get_postcards_psc_id);
  server.Handle("DELETE", "/addresses/{adr_id}", Handle_iv_op_delete_addresses_adr_id);
  server.Handle("GET", "/postcards", Handle_iv_op_get_postcards);
  server.Handle("POST", "/addresses", Handle_iv_op_post_addresses);
  server.Handle("POST", "/postcards", Handle_iv_post_postcards);
  server.Handle("DELETE", "/postcards/{psc_id}", Handle_iv_postcard_delete);
}

}  // namespace vek
