// Seeding: checking seed documents against the model's manifest, the seed
// gate, and applying a document to the store whole or not at all.
#include "runtime/scenarios/seed.hpp"

#include <sys/mman.h>

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <map>
#include <new>

#include "runtime/base/text.hpp"
#include "runtime/json/coerce.hpp"
#include "runtime/json/parse_into.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kBodyShape = "seed body must be a JSON object of register id -> {key -> record}";

// Optional fields a gap message names at most.
constexpr size_t kOptionalExamples = 3;

bool SpecialKind(std::string_view kind) { return kind == "clock" || kind == "entropy"; }

// The members of an object in ascending byte order of their names; when a
// name repeats, the last value counts, as for any decoded map.
std::map<std::string_view, const json::value*> SortedMembers(const json::object& obj) {
  std::map<std::string_view, const json::value*> out;
  for (const auto& member : obj) out.insert_or_assign(std::string_view(member.key()), &member.value());
  return out;
}

// Pages mapped from the system for one document and unmapped with it.
class MappedPages final : public json::memory_resource {
  void* do_allocate(std::size_t n, std::size_t) override {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override { munmap(p, n); }
  bool do_is_equal(const json::memory_resource& other) const noexcept override { return this == &other; }
};

// Bodies this large are read into pages of their own.
constexpr std::size_t kMappedBodyBytes = 64 * 1024;

// The memory a seed body is read into. A large body's values (several times
// the size of its text) are laid out in a few blocks of pages that go back
// to the system once the records are built from them: freed into the heap
// instead, they would stay in the process among the stored records. A small
// body is read into the heap as any other.
class SeedReading {
 public:
  explicit SeedReading(std::string_view body) {
    if (body.size() >= kMappedBodyBytes) values_.emplace(2 * body.size(), json::storage_ptr(&pages_));
  }
  Result<json::value> Parse(std::string_view body) {
    return values_ ? ParseJSON(body, json::storage_ptr(&*values_)) : ParseJSON(body);
  }

 private:
  MappedPages pages_;
  std::optional<json::monotonic_resource> values_;
};

// A seed document without a manifest to check it against: only its shape
// is checked, three levels of objects. Null stands for an empty level, as
// it does with a manifest; a null record is refused, since the store holds
// no record that is not an object.
Result<SeedDocument> DecodeUnchecked(std::string_view body) {
  SeedReading reading(body);
  auto parsed = reading.Parse(body);
  if (!parsed.ok()) return parsed.error();
  SeedDocument doc;
  if (parsed->is_null()) return doc;
  const json::object* top = parsed->if_object();
  if (top == nullptr) return Error(std::string(kBodyShape));
  for (const auto& [reg, value] : SortedMembers(*top)) {
    if (value->is_null()) continue;
    const json::object* records = value->if_object();
    if (records == nullptr) return Error(std::string(reg) + " value must be an object of key -> record");
    SeedRecords& into = doc[std::string(reg)];
    for (const auto& [key, record] : SortedMembers(*records)) {
      const json::object* fields = record->if_object();
      if (fields == nullptr) return Error(std::string(reg) + ": record " + Quote(key) + " must be a JSON object");
      into.insert_or_assign(std::string(key), MakeRecord(*fields));
    }
  }
  return doc;
}

}  // namespace

Error SeedRejected(std::string_view label, const std::vector<SeedError>& errors, std::string_view what) {
  const SeedError& first = errors.front();
  return Error(std::string(label) + " rejected: " + std::to_string(errors.size()) + " " + std::string(what) +
               " (first: " + first.Register + "/" + first.Key + ": " + first.Message + ")");
}

std::string_view RegisterSpec::SeedVia() const {
  if (Kind == "clock") return "/_tamsel/clock";
  if (Kind == "entropy") return "/_tamsel/seed-rng";
  return "/_tamsel/seed";
}

std::string SeedGap::id() const {
  std::string out = Register;
  out += '\0';
  out += Key;
  out += '\0';
  out += Join(MissingRequired, ",");
  return out;
}

std::string SeedGap::message() const {
  std::string out = "record " + Quote(Key) + " is missing " + std::to_string(MissingRequired.size()) +
                    " required field(s): " + Join(MissingRequired, ", ");
  if (!MissingOptional.empty()) {
    const size_t shown = std::min(MissingOptional.size(), kOptionalExamples);
    const std::vector<std::string> examples(MissingOptional.begin(), MissingOptional.begin() + shown);
    out += " (and " + std::to_string(MissingOptional.size()) + " optional, e.g. " + Join(examples, ", ") + ")";
  }
  return out;
}

const RegisterSpec* SeedManifest::find(std::string_view id) const {
  for (const auto& reg : Registers) {
    if (reg.ID == id) return &reg;
  }
  return nullptr;
}

SeedParse SeedManifest::ParseSeed(std::string_view body) const {
  SeedParse out;
  if (TrimUnicodeSpace(body).empty()) return out;

  std::vector<std::string> known;
  for (const auto& reg : Registers) known.push_back(reg.ID);
  std::sort(known.begin(), known.end());

  SeedReading reading(body);
  auto parsed = reading.Parse(body);
  // A JSON null reads as an object with no members.
  if (!parsed.ok() || !(parsed->is_object() || parsed->is_null())) {
    out.errors.push_back(SeedError{"", "", std::string(kBodyShape)});
    return out;
  }

  SeedDocument doc;
  std::vector<SeedError>& errors = out.errors;
  const json::object empty;
  const json::object& top = parsed->is_null() ? empty : parsed->get_object();
  for (const auto& [regID, value] : SortedMembers(top)) {
    const std::string reg(regID);
    const RegisterSpec* spec = find(reg);
    if (spec == nullptr) {
      errors.push_back(SeedError{reg, "", "unknown register " + Quote(reg) + "; this twin has: " + Join(known, ", ")});
      continue;
    }
    if (SpecialKind(spec->Kind)) {
      errors.push_back(SeedError{reg, "", reg + " is a " + spec->Kind + " register; seed it via " +
                                              std::string(spec->SeedVia())});
      continue;
    }
    if (value->is_null()) continue;
    const json::object* records = value->if_object();
    if (records == nullptr) {
      errors.push_back(SeedError{reg, "", reg + " value must be an object of key -> record"});
      continue;
    }
    for (const auto& [keyText, record] : SortedMembers(*records)) {
      const std::string key(keyText);
      if (key.empty()) {
        errors.push_back(SeedError{reg, "", "record key must be a non-empty string"});
        continue;
      }
      const json::object* fields = record->if_object();
      if (fields == nullptr) {
        errors.push_back(SeedError{reg, key, "record " + Quote(key) + " must be a JSON object"});
        continue;
      }
      doc[reg].insert_or_assign(key, MakeRecord(*fields));
    }
  }
  if (errors.empty()) out.document = std::move(doc);
  return out;
}

std::vector<SeedGap> SeedManifest::SeedGaps(const SeedDocument& doc, const FieldsAfterMerge& fieldsAfterMerge) const {
  std::vector<SeedGap> gaps;
  const json::object none;
  for (const auto& [reg, records] : doc) {
    const RegisterSpec* spec = find(reg);
    if (spec == nullptr || spec->Fields.empty() || SpecialKind(spec->Kind)) continue;
    for (const auto& [key, record] : records) {
      const std::set<std::string> present = fieldsAfterMerge(reg, key, record ? *record : none);
      SeedGap gap{reg, key, {}, {}};
      for (const auto& field : spec->Fields) {
        if (present.count(field.Name) != 0) continue;
        (field.Required ? gap.MissingRequired : gap.MissingOptional).push_back(field.Name);
      }
      // Missing optional fields alone are the model's ordinary sparse records.
      if (!gap.MissingRequired.empty()) gaps.push_back(std::move(gap));
    }
  }
  return gaps;
}

std::string_view String(SeedGateMode mode) {
  switch (mode) {
    case SeedGateMode::Reject:
      return "reject";
    case SeedGateMode::Off:
      return "off";
    default:
      return "warn";
  }
}

SeedGateMode parseSeedGateMode(std::string_view text) {
  const std::string mode = ToLowerASCII(TrimUnicodeSpace(text));
  if (mode == "off" || mode == "none") return SeedGateMode::Off;
  if (mode == "reject" || mode == "strict") return SeedGateMode::Reject;
  return SeedGateMode::Warn;
}

json::value ToJSON(const SeedManifest& manifest) {
  json::array regs;
  for (const auto& reg : manifest.Registers) {
    json::object r;
    r["id"] = reg.ID;
    r["kind"] = reg.Kind;
    if (!reg.KeyFields.empty()) {
      json::array keys;
      for (const auto& k : reg.KeyFields) keys.emplace_back(k);
      r["key_fields"] = std::move(keys);
    }
    if (!reg.Fields.empty()) {
      json::array fields;
      for (const auto& f : reg.Fields) {
        json::object field;
        field["name"] = f.Name;
        if (!f.Type.empty()) field["type"] = f.Type;
        if (!f.Format.empty()) field["format"] = f.Format;
        if (f.Required) field["required"] = true;
        fields.emplace_back(std::move(field));
      }
      r["fields"] = std::move(fields);
    }
    regs.emplace_back(std::move(r));
  }
  json::object out;
  out["registers"] = std::move(regs);
  return out;
}

json::value ToJSON(const SeedError& err) {
  json::object out;
  out["register"] = err.Register;
  if (!err.Key.empty()) out["key"] = err.Key;
  out["error"] = err.Message;
  return out;
}

Result<SeedDocument> DecodeSeed(const SeedManifest* manifest, std::string_view label, std::string_view body) {
  if (manifest == nullptr) {
    auto decoded = DecodeUnchecked(body);
    if (!decoded.ok()) return decoded.error().Wrap(label);
    return std::move(decoded).value();
  }
  SeedParse parsed = manifest->ParseSeed(body);
  if (!parsed.errors.empty()) return SeedRejected(label, parsed.errors, "invalid entries");
  if (parsed.document) return std::move(*parsed.document);
  return SeedDocument{};
}

Status RejectGaps(std::string_view label, const std::vector<SeedGap>& gaps) {
  if (gaps.empty()) return Status::Ok();
  std::vector<SeedError> errors;
  for (const auto& gap : gaps) errors.push_back(SeedError{gap.Register, gap.Key, gap.message()});
  return SeedRejected(label, errors, "incomplete record(s)");
}

}  // namespace tamsel
