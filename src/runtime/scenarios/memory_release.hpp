// What a reset takes out of a large world is freed on a thread of its own,
// after which the freed memory is given back to the system: the reset's
// step, and with it the world lock, is not held while a hundred thousand
// records are destroyed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/base/mutex.hpp"
#include "runtime/world/store.hpp"

namespace tamsel {

class MemoryRelease {
 public:
  // `worldMu` is the lock the dropping step holds: the thread frees a batch
  // only once it is free, so that the step's own allocations (the world
  // applied after a reset) do not contend with the freeing.
  explicit MemoryRelease(Mutex& worldMu) : worldMu_(worldMu) {}
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;
  // Frees what is still queued, then ends the thread.
  ~MemoryRelease();

  // Takes what a reset took out of the store (Store::TakeAll): records of a
  // few bytes in all are freed at once, more (1 MiB or over, however few the
  // records) on the release thread, which then gives the freed memory back
  // to the system.
  void Release(Store::Taken taken);

  // Records holding fewer bytes than this are freed where they are dropped,
  // without giving memory back: the canonical world is reset this way in a
  // few microseconds. Judged by bytes, not by count, so that a few huge
  // records are given back too.
  static constexpr size_t kLargeRelease = 1 << 20;

  // Waits until every record handed over so far is freed and its memory
  // given back.
  void Drain();

 private:
  void Run();

  Mutex& worldMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Store::Taken> queue_;  // guarded by mu_
  bool busy_ = false;                       // guarded by mu_: a batch is being freed
  bool stop_ = false;                       // guarded by mu_
  std::thread thread_;                      // started with the first large release
};

}  // namespace tamsel
