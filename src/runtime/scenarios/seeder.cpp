// Applying seed documents to the world: the gate's checks, the merge, and
// the model's hook, which runs as a step of its own.
#include "runtime/scenarios/seeder.hpp"

#include <set>

#include "runtime/base/log.hpp"
#include "runtime/json/coerce.hpp"
#include "runtime/twin_settings.hpp"

namespace tamsel {

Status Seeder::seedRaw(World& w, std::string_view label, std::string_view body, SeedCounts* counts) {
  Result<SeedDocument> doc = DecodeSeed(config_.manifest.get(), label, body);
  if (!doc.ok()) return doc.error();
  std::vector<SeedError> errors = apply(w, *doc);
  if (!errors.empty()) return SeedRejected(label, errors, "incomplete record(s)");
  if (counts != nullptr) {
    counts->registers = static_cast<int64_t>(doc->size());
    counts->records = 0;
    for (const auto& [reg, records] : *doc) counts->records += static_cast<int64_t>(records.size());
  }
  return Status::Ok();
}

Status Seeder::checkOnEmptyWorld(World&, std::string_view label, std::string_view body) const {
  Result<SeedDocument> doc = DecodeSeed(config_.manifest.get(), label, body);
  if (!doc.ok()) return doc.error();
  // Only the reject gate refuses a gap; the warn gate's warnings are for
  // the application itself to print.
  if (config_.gate != SeedGateMode::Reject || config_.manifest == nullptr) return Status::Ok();
  // In an emptied world no stored record lends a record its fields.
  return RejectGaps(label, config_.manifest->SeedGaps(*doc, [](std::string_view, std::string_view,
                                                                const json::object& record) {
    std::set<std::string> fields;
    for (const auto& member : record) fields.emplace(member.key());
    return fields;
  }));
}

std::vector<SeedError> Seeder::apply(World& w, const SeedDocument& doc) {
  if (config_.gate != SeedGateMode::Off && config_.manifest != nullptr) {
    // SeedGaps calls back before it returns, with the world lock still
    // held; the analysis cannot follow the lock into the callback.
    std::vector<SeedGap> gaps = config_.manifest->SeedGaps(
        doc, [&w](std::string_view reg, std::string_view key, const json::object& record)
                 NO_THREAD_SAFETY_ANALYSIS { return w.store.PostMergeFields(reg, key, record); });
    if (!gaps.empty()) {
      if (config_.gate == SeedGateMode::Reject) {
        std::vector<SeedError> errors;
        for (const auto& gap : gaps) errors.push_back(SeedError{gap.Register, gap.Key, gap.message()});
        return errors;
      }
      warnGaps(w, gaps);
    }
  }

  const bool notify = config_.applied != nullptr && !w.quietSeed;
  std::vector<SeedChange> changes;
  if (notify) changes = changesBefore(w, doc);

  w.store.Seed(doc);

  if (!notify) {
    // Nobody was told what changed: watchers must re-read the whole world.
    bumpReseedGen();
    return {};
  }

  for (auto& change : changes) {
    const Record& incoming = doc.find(change.Register)->second.find(change.Key)->second;
    if (Record after = w.store.seedTarget(change.Register, change.Key, incoming ? *incoming : json::object())) {
      change.After = MakeRecord(CopyRecord(after));
    }
  }
  w.store.SetActor(kDefaultActor);
  // The hook runs as a step of its own, with no request behind it.
  StepState state;
  Ctx c = StepContext(w, settings_, egress_, state);
  config_.applied(c, changes);
  c.EndStep();
  return {};
}

std::vector<SeedChange> Seeder::changesBefore(World& w, const SeedDocument& doc) const {
  std::vector<SeedChange> changes;
  const json::object none;
  for (const auto& [reg, records] : doc) {
    for (const auto& [key, record] : records) {
      SeedChange change{reg, key, nullptr, nullptr};
      // A copy: the merge changes the stored record in place.
      if (Record before = w.store.seedTarget(reg, key, record ? *record : none)) {
        change.Before = MakeRecord(CopyRecord(before));
      }
      changes.push_back(std::move(change));
    }
  }
  return changes;
}

void Seeder::warnGaps(World& w, const std::vector<SeedGap>& gaps) {
  for (const auto& gap : gaps) {
    if (!w.warnedGaps.insert(gap.id()).second) continue;
    Log("tamsel: WARNING — incomplete seed: " + gap.Register + " " + gap.message() +
        ". The twin will serve this record as though it were whole; a client that assumes the model's shape "
        "will fail on the missing keys. TAMSEL_SEED_GATE=reject refuses such a seed instead.");
  }
}

}  // namespace tamsel
