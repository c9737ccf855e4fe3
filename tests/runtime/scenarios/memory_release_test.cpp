// The records a reset drops: held until the store has let them go, then
// freed, however many there are and whichever register held them.
#include "runtime/scenarios/memory_release.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tamsel {
namespace {

TEST(MemoryRelease, EveryDroppedRecordIsFreed) {
  const struct {
    const char* name;
    int global;
    int owned;
  } cases[] = {
      {"an empty store", 0, 0},
      {"a few records, freed where they are dropped", 3, 2},
      {"many records", 3000, 40},
  };
  for (const auto& c : cases) {
    Mutex worldMu;
    MemoryRelease release(worldMu);
    Store store;
    store.SetOwnerScoped({{"state_card", "owner"}});
    std::vector<std::weak_ptr<const json::object>> watched;
    for (int i = 0; i < c.global; ++i) {
      Record r = MakeRecord(json::object{{"id", "adr_" + std::to_string(i)}});
      watched.push_back(r);
      store.Put("state_address", "adr_" + std::to_string(i), std::move(r));
    }
    for (int i = 0; i < c.owned; ++i) {
      Record r = MakeRecord(json::object{{"id", "card_" + std::to_string(i)}, {"owner", "o" + std::to_string(i % 3)}});
      watched.push_back(r);
      store.PutFor("state_card", "o" + std::to_string(i % 3), "card_" + std::to_string(i), std::move(r));
    }

    Store::Taken dropped = store.TakeAll();
    EXPECT_EQ(dropped.records, watched.size()) << c.name;
    EXPECT_TRUE(store.RegisterIDs().empty()) << c.name;
    for (const auto& w : watched) EXPECT_FALSE(w.expired()) << c.name << ": freed before its release";
    release.Release(std::move(dropped));
    release.Drain();
    for (const auto& w : watched) EXPECT_TRUE(w.expired()) << c.name << ": still held after the release";
  }
}

// Whether the records wait for the release thread, which frees them only
// once the dropping step has let the world lock go, is judged by what they
// hold: a few huge records go there, many small ones do not.
TEST(MemoryRelease, RecordsHoldingManyBytesWaitForTheStepToEnd) {
  const struct {
    const char* name;
    int records;
    size_t textBytes;
    bool deferred;
  } cases[] = {
      {"a few small records", 5, 10, false},
      {"a few records of 1 MiB", 3, 1 << 20, true},
      {"one record just under 1 MiB", 1, (1 << 20) - 4096, false},
      {"2 MiB in 1,000 records", 1000, 2 << 10, true},
  };
  for (const auto& c : cases) {
    Mutex worldMu;
    MemoryRelease release(worldMu);
    Store store;
    std::vector<std::weak_ptr<const json::object>> watched;
    for (int i = 0; i < c.records; ++i) {
      Record r = MakeRecord(json::object{{"description", std::string(c.textBytes, 'x')}});
      watched.push_back(r);
      store.Put("state_address", "adr_" + std::to_string(i), std::move(r));
    }
    {
      MutexLock step(worldMu);
      release.Release(store.TakeAll());
      for (const auto& w : watched) EXPECT_EQ(w.expired(), !c.deferred) << c.name;
    }
    release.Drain();
    for (const auto& w : watched) EXPECT_TRUE(w.expired()) << c.name << ": still held after the release";
  }
}

TEST(MemoryRelease, RecordsQueuedAtTheEndAreFreedBeforeTheThreadEnds) {
  std::vector<std::weak_ptr<const json::object>> watched;
  {
    Mutex worldMu;
    MemoryRelease release(worldMu);
    for (int batch = 0; batch < 3; ++batch) {
      Store store;
      for (int i = 0; i < 2000; ++i) {
        Record r = MakeRecord(json::object{{"n", i}});
        watched.push_back(r);
        store.Put("reg", std::to_string(i), std::move(r));
      }
      release.Release(store.TakeAll());
    }
  }
  for (const auto& w : watched) EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace tamsel
