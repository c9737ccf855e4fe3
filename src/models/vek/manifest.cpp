// The mail model's seed manifest: the three registers a seed document may
// fill, and the record fields the handlers know. No field is required, so a
// seed may give any subset of a record's fields without being warned about
// or refused.
#include "models/vek/twin.hpp"

namespace vek {

namespace {

// The last argument, false, is the required flag, so a field that must be present cannot be
// declared through this helper. An empty format leaves the type as the only description of the
// value.
twinapi::FieldSpec Field(const char* name, const char* type, const char* format = "") {
  return twinapi::FieldSpec{name, type, format, false};
}

// Register names and keys are spelled out here as literals, not taken from the constants in
// mail.hpp, so a rename there has to be repeated here or seeds and handlers would use different
// registers.
twinapi::SeedManifest BuildManifest() {
  twinapi::SeedManifest m;
  // A sparse seeded address still works as a postcard's recipient or sender:
  // iv_post_postcards_addressView gives a missing "name" as null and a missing "date_created" as
  // the postcard's creation time, in its copy only.
  m.Registers.push_back(twinapi::RegisterSpec{
      "state_address",
      "document_collection",
      {"id"},
      {
          Field("address_city", "string"),
          Field("address_country", "string"),
          Field("address_line1", "string"),
          Field("address_line2", "string"),
          Field("address_state", "string"),
          Field("address_zip", "string"),
          Field("company", "string"),
          Field("date_created", "string", "date-time"),
          Field("date_modified", "string", "date-time"),
          Field("deleted", "boolean"),
          Field("description", "string"),
          Field("email", "string"),
          Field("id", "string"),
          Field("metadata", "object"),
          Field("name", "string"),
          Field("object", "string"),
          Field("phone", "string"),
      },
  });
  // Keyed by the client's idempotency key, not by an id; "postcard_id" names a record in
  // state_postcard.
  m.Registers.push_back(twinapi::RegisterSpec{
      "state_idempotency_key",
      "idempotency_store",
      {"idempotency_key"},
      {
          Field("idempotency_key", "string"),
          Field("postcard_id", "string"),
      },
  });
  // "deleted" belongs to the stored record only: creation adds it after copying the reply.
  // "expected_delivery_date" is a bare date, so a domestic first-class card sent
  // 2026-02-01T09:00:00.000Z has 2026-02-08, while "send_date" keeps the time.
  m.Registers.push_back(twinapi::RegisterSpec{
      "state_postcard",
      "document_collection",
      {"id"},
      {
          Field("back_template_id", "string"),
          Field("back_template_version_id", "string"),
          Field("campaign_id", "string"),
          Field("carrier", "string"),
          Field("date_created", "string", "date-time"),
          Field("date_modified", "string", "date-time"),
          Field("deleted", "boolean"),
          Field("description", "string"),
          Field("expected_delivery_date", "string", "date"),
          Field("failure_reason", "object"),
          Field("from", "object"),
          Field("front_template_id", "string"),
          Field("front_template_version_id", "string"),
          Field("fsc", "boolean"),
          Field("id", "string"),
          Field("mail_type", "string"),
          Field("merge_variables", "object"),
          Field("metadata", "object"),
          Field("object", "string"),
          Field("send_date", "string", "date-time"),
          Field("size", "string"),
          Field("status", "string"),
          Field("thumbnails", "array"),
          Field("to", "object"),
          Field("tracking_events", "array"),
          Field("url", "string", "signed_link"),
          Field("use_type", "string"),
      },
  });
  return m;
}

}  // namespace

// Built on the first call, with initialisation that is thread-safe in C++; later calls share the
// same immutable object.
std::shared_ptr<const twinapi::SeedManifest> Manifest() {
  static const auto manifest = std::make_shared<const twinapi::SeedManifest>(BuildManifest());
  return manifest;
}

}  // namespace vek
