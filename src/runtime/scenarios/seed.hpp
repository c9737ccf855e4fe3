// Seeding: the seed manifest a model declares (its registers and their
// fields), the checking of a seed document against it, the seed gaps
// (records that would lack fields the model calls required), the seed gate
// that decides what a gap does, and the records that tell a model what a
// seed changed. The server's side (seedRaw and what it calls) is in seed.cpp.
//
// A seed document is JSON: register id -> record key -> record. The registers
// that hold the world clock and the random seed are not seeded this way; the
// messages point at the control endpoints that set them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"
#include "runtime/json/json.hpp"
#include "runtime/world/store.hpp"

namespace tamsel {

// One record field the model knows. Seeding consults only Name and Required;
// Type ("string", "boolean", "object", "array", ...) and Format ("date-time",
// "date", ...) describe it.
struct FieldSpec {
  std::string Name;
  std::string Type;
  std::string Format;
  bool Required = false;
};

// One register the model declares.
struct RegisterSpec {
  std::string ID;    // the register id, a top-level member of a seed document
  std::string Kind;  // "clock" and "entropy" are special; any other holds keyed records
  std::vector<std::string> KeyFields;  // descriptive; seeding does not consult it
  std::vector<FieldSpec> Fields;       // in the model's order

  // The control endpoint through which a register of this kind is seeded.
  std::string_view SeedVia() const;
};

// One problem found in a seed document; Key is empty when the problem is not
// one record's.
struct SeedError {
  std::string Register;
  std::string Key;
  std::string Message;
};

// One record that lacks fields the manifest calls required, with the known
// optional fields it lacks as well, both in the manifest's order.
struct SeedGap {
  std::string Register;
  std::string Key;
  std::vector<std::string> MissingRequired;
  std::vector<std::string> MissingOptional;

  // What makes two gaps the same for warning once: register, key and the
  // missing required names, NUL-separated.
  std::string id() const;
  // "record \"k\" is missing 1 required field(s): a (and 2 optional, e.g. b, c)"
  std::string message() const;
};

// What one seed did to one record: shallow copies of the stored record before
// and after the merge (Before is null for a new key; After is null until the
// seed has been applied).
struct SeedChange {
  std::string Register;
  std::string Key;
  Record Before;
  Record After;
};

// (register, key, incoming record) -> the field names the record will carry
// once merged with what the store holds; the server passes the store's
// PostMergeFields.
using FieldsAfterMerge =
    std::function<std::set<std::string>(std::string_view reg, std::string_view key, const json::object& record)>;

// The outcome of ParseSeed: a document and no errors, or no document and at
// least one error; a blank body gives neither.
struct SeedParse {
  std::optional<SeedDocument> document;
  std::vector<SeedError> errors;
};

// The registers a model declares. Read-only once handed to the runtime.
struct SeedManifest {
  std::vector<RegisterSpec> Registers;

  // The register with the id, or null.
  const RegisterSpec* find(std::string_view id) const;

  // Checks a seed document's text and decodes it. Every problem is reported,
  // registers and keys visited in ascending byte order.
  SeedParse ParseSeed(std::string_view body) const;

  // The records of the document that would lack required fields once
  // merged. Registers the manifest does not know, registers without fields,
  // and clock and entropy registers yield none.
  std::vector<SeedGap> SeedGaps(const SeedDocument& doc, const FieldsAfterMerge& fieldsAfterMerge) const;
};

// How much an applied seed document held: its registers and their records.
struct SeedCounts {
  int64_t registers = 0;
  int64_t records = 0;
};

// What a seed gap does: Warn logs it once and seeds, Reject refuses the whole
// document, Off seeds without looking for gaps.
enum class SeedGateMode : int { Warn = 0, Reject = 1, Off = 2 };

// "reject", "off", or "warn" for every other value.
std::string_view String(SeedGateMode mode);

// Reads TAMSEL_SEED_GATE: trimmed and case-folded, "off" and "none" give Off,
// "reject" and "strict" give Reject, anything else (the empty text too) Warn.
SeedGateMode parseSeedGateMode(std::string_view text);

// The JSON forms: {"id", "kind", "key_fields"?, "fields"?} with fields
// {"name", "type"?, "format"?, "required"?} (members left out when empty or
// false), and {"register", "key"?, "error"}.
json::value ToJSON(const SeedManifest& manifest);
json::value ToJSON(const SeedError& err);

// "<label> rejected: <n> <what> (first: <register>/<key>: <message>)"
Error SeedRejected(std::string_view label, const std::vector<SeedError>& errors, std::string_view what);

// A seed body as a document: checked against the manifest when there is
// one, else only for its three levels of objects (a null record refused). A
// blank body is an empty document.
Result<SeedDocument> DecodeSeed(const SeedManifest* manifest, std::string_view label, std::string_view body);

// The reject gate's refusal of a document's gaps, or none.
Status RejectGaps(std::string_view label, const std::vector<SeedGap>& gaps);

}  // namespace tamsel
