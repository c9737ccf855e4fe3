/*
 * Walks a registry of connections through adding, removing and dropping, with shutdown hooks that
 * call back into it.
 */
#include "runtime/ws/registry.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

TEST(WsRegistry, IdsAreNeverReusedAndDropShutsDownOutsideTheLock) {
  WsRegistry reg;
  std::vector<int64_t> shut;
  auto hooks = [&](std::string actor) {
    WsConnHooks h;
    h.actor = std::move(actor);
    // A connection's shutdown unregisters it, taking the registry's lock.
    h.shutdown = [&reg, &shut, actor = h.actor] {
      for (const auto& c : reg.list()) {
        if (c.actor == actor) {
          shut.push_back(c.id);
          reg.remove(c.id);
        }
      }
    };
    return h;
  };
  EXPECT_EQ(reg.add(hooks("a")), 1);
  EXPECT_EQ(reg.add(hooks("b")), 2);
  // Ids 1 and 2 are freed here, yet the next add gives 3.
  reg.remove(1);
  reg.remove(2);
  EXPECT_EQ(reg.add(hooks("c")), 3);
  EXPECT_EQ(reg.add(hooks("d")), 4);
  EXPECT_EQ(reg.drop(4), 1);
  // With nullopt, drop takes whatever is left: 4 is gone already, so it counts just 3.
  EXPECT_EQ(reg.drop(std::nullopt), 1);
  EXPECT_EQ(shut, (std::vector<int64_t>{4, 3}));
  EXPECT_TRUE(reg.list().empty());
  EXPECT_EQ(reg.drop(std::nullopt), 0);
}

}  // namespace
}  // namespace tamsel
