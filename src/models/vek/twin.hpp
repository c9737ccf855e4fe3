// The mail twin: its TwinSpec and its routes.
#pragma once

#include <memory>

#include "runtime/twinapi.hpp"

namespace vek {

// The name and version the twin reports.
inline constexpr const char* kProductName = "vek-twin";
inline constexpr const char* kVersion = "0.0.2";

// The scenario the twin boots and a reset returns to.
inline constexpr const char* kCanonicalWorld = "vek_mailroom";

// The digest identifying the mail model this twin implements.
inline constexpr const char* kModelHash =
    "sha256:9c1e5a0f3b7d2e8c4a6f1b0d9e3c7a5f2b8d4e6c0a1f3b5d7e9c2a4f6b8d0e1c";

// The file tree carried inside the program; its "scenarios" directory holds
// the canonical world.
const twinapi::EmbeddedFS& EmbeddedScenarios();

// The registers a seed document may fill: "state_address",
// "state_idempotency_key" and "state_postcard", every field optional.
std::shared_ptr<const twinapi::SeedManifest> Manifest();

// Fills in the mail model's TwinSpec (product name and version, canonical
// world, model hash, Basic authentication, seed manifest, and the embedded
// scenarios when the given TwinSpec carries no scenario pack), builds the
// server and registers the routes.
std::shared_ptr<twinapi::Server> newTwin(twinapi::TwinSpec spec,
                                         const twinapi::EnvLookup& env = twinapi::ProcessEnv);

// Registers the eight routes.
void registerRoutes(twinapi::Server& server);

// The eight handlers, one file each.
void Handle_iv_get_addresses(twinapi::Ctx& c);
void Handle_iv_get_addresses_adr_id(twinapi::Ctx& c);
void Handle_iv_get_postcards_psc_id(twinapi::Ctx& c);
void Handle_iv_op_delete_addresses_adr_id(twinapi::Ctx& c);
void Handle_iv_op_get_postcards(twinapi::Ctx& c);
void Handle_iv_op_post_addresses(twinapi::Ctx& c);
void Handle_iv_post_postcards(twinapi::Ctx& c);
void Handle_iv_postcard_delete(twinapi::Ctx& c);

// The two listings taken by sorting every live record on each request: what
// they were before the store kept their orders. The listings fall back on
// them where an order cannot answer, and their tests hold the indexed
// listings to them.
void iv_get_addresses_sorted(twinapi::Ctx& c);
void iv_op_get_postcards_sorted(twinapi::Ctx& c);

// The postcard listing's orders: by "date_created" and by "send_date", each
// ascending and descending, kept by the store for "state_postcard".
std::vector<twinapi::IndexSpec> PostcardListingIndexes();

}  // namespace vek
