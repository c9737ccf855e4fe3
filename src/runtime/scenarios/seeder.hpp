// The seeder: applies seed documents to a held world, whole or not at all,
// under the seed gate, and tells the model's hook what changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "runtime/base/result.hpp"
#include "runtime/scenarios/seed.hpp"
#include "runtime/world/world.hpp"

namespace tamsel {

class EgressLog;
struct TwinSettings;

class Seeder {
 public:
  // What the model gives: its manifest (none: documents are checked for
  // shape only) and its hook for applied seeds (none: nobody is told).
  struct Config {
    std::shared_ptr<const SeedManifest> manifest;
    std::function<void(Ctx&, const std::vector<SeedChange>&)> applied;
    SeedGateMode gate = SeedGateMode::Warn;
  };

  Seeder(const TwinSettings& settings, EgressLog& egress) : settings_(settings), egress_(egress) {}
  Seeder(const Seeder&) = delete;
  Seeder& operator=(const Seeder&) = delete;

  // Set by assembly, before anything is served.
  void configure(Config config) { config_ = std::move(config); }

  // Checks a raw seed document against the manifest and applies it whole or
  // not at all; `label` names the source in messages. `counts`, when given,
  // receives the size of a document that was applied.
  Status seedRaw(World& w, std::string_view label, std::string_view body, SeedCounts* counts = nullptr)
      REQUIRES(w.mu);
  // The refusal seedRaw would give the body in an emptied world, or none;
  // logs nothing and changes nothing.
  Status checkOnEmptyWorld(World& w, std::string_view label, std::string_view body) const REQUIRES(w.mu);

  // Grows by one for each seed applied without a hook call and each reset,
  // so that watchers know to read the whole world again. Read without the
  // world lock.
  uint64_t reseedGen() const { return reseedGen_.load(); }
  void bumpReseedGen() { reseedGen_.fetch_add(1); }

  SeedGateMode gate() const { return config_.gate; }

 private:
  // The document's errors (one per gap, under the reject gate), or none
  // once every record is merged and the hook has run.
  std::vector<SeedError> apply(World& w, const SeedDocument& doc) REQUIRES(w.mu);
  // One change per record of the document, in register and key order, with
  // Before filled from the store and After empty.
  std::vector<SeedChange> changesBefore(World& w, const SeedDocument& doc) const REQUIRES(w.mu);
  // Logs a warning for each gap not warned about since the last reset.
  void warnGaps(World& w, const std::vector<SeedGap>& gaps) REQUIRES(w.mu);

  const TwinSettings& settings_;
  EgressLog& egress_;
  Config config_;
  std::atomic<uint64_t> reseedGen_{0};
};

}  // namespace tamsel
