// WorldStep: the world lock and the store's actor held for one step; both
// are given back on every way out.
#pragma once

#include <mutex>
#include <string>

#include "runtime/store.hpp"

namespace tamsel {

class WorldStep {
 public:
  WorldStep(std::mutex& mu, Store& store, std::string actor) : lock_(mu), store_(store) {
    store_.SetActor(std::move(actor));
  }
  ~WorldStep() { store_.SetActor(kDefaultActor); }
  WorldStep(const WorldStep&) = delete;
  WorldStep& operator=(const WorldStep&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  Store& store_;
};

}  // namespace tamsel
