#include "runtime/scenarios/memory_release.hpp"

#include <malloc.h>

#include <string>

namespace tamsel {

MemoryRelease::~MemoryRelease() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void MemoryRelease::Release(Store::Taken taken) {
  if (taken.bytes < kLargeRelease) return;  // freed here, as `taken` goes
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(taken));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  cv_.notify_all();
}

void MemoryRelease::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void MemoryRelease::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::vector<Store::Taken> batches;
    batches.swap(queue_);
    busy_ = true;
    lock.unlock();
    {
      // Waits for the step that dropped the records to end.
      MutexLock world(worldMu_);
    }
    batches.clear();
    // Every arena, the front threads' included: the records were made on
    // whichever thread served their request.
    malloc_trim(0);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace tamsel
