// WorldStep: the world lock and the store's actor held for one step; both
// are given back on every way out. To the thread-safety analysis it is the
// world lock itself, held for the step's scope.
#pragma once

#include <string>

#include "runtime/mutex.hpp"
#include "runtime/store.hpp"

namespace tamsel {

class SCOPED_CAPABILITY WorldStep {
 public:
  // The store is the one the lock guards; it is touched only once the lock
  // is held (hence a pointer: a reference would be a use before the lock).
  WorldStep(Mutex& mu, Store* store, std::string actor) ACQUIRE(mu) : lock_(mu), store_(*store) {
    store_.SetActor(std::move(actor));
  }
  ~WorldStep() RELEASE() { store_.SetActor(kDefaultActor); }
  WorldStep(const WorldStep&) = delete;
  WorldStep& operator=(const WorldStep&) = delete;

 private:
  MutexLock lock_;
  Store& store_;
};

}  // namespace tamsel
