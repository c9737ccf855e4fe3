/*
 * Checks the tally of requests kept per method and route part, read back as a map from "METHOD
 * part" to a count. An empty part is written as "(no route)". Once route methods have been
 * registered with addRouteMethod, a request whose method matches none of them falls under one
 * shared key, so made-up methods cannot grow the map.
 */
#include "runtime/base/request_counters.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tamsel {
namespace {

TEST(RequestCounters, CountsByMethodAndRoutePart) {
  RequestCounters counters;
  EXPECT_TRUE(counters.routeCounts().empty());
  counters.countRoute("GET", "/addresses");
  counters.countRoute("GET", "");
  counters.countRoute("POST", "control:/_tamsel/reset");
  counters.countRoute("get", "/addresses");
  counters.countRoute("GET", "/addresses");
  // No method has been registered here, so every method is counted under its own spelling, and
  // "get" and "GET" stay apart.
  const std::map<std::string, uint64_t> want = {
      {"GET (no route)", 1}, {"GET /addresses", 2}, {"POST control:/_tamsel/reset", 1}, {"get /addresses", 1}};
  EXPECT_EQ(counters.routeCounts(), want);

  // Counts from concurrent requests are not lost.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counters.countRoute("GET", "/letters");
    });
  // All four threads must be joined before the read, or the total could still fall short of 4 x
  // 1000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.routeCounts().at("GET /letters"), 4000u);
}

TEST(RequestCounters, MethodsNoRouteUsesShareOneKey) {
  RequestCounters counters;
  counters.addRouteMethod("GET");
  counters.addRouteMethod("post");
  const struct {
    const char* method;
    const char* part;
    const char* key;
  } cases[] = {
      {"GET", "/addresses", "GET /addresses"},
      {"get", "/addresses", "get /addresses"},
      {"GET", "", "GET (no route)"},
      {"Post", "control:/_tamsel/reset", "Post control:/_tamsel/reset"},
      {"PUT", "", "OTHER (no route)"},
      {"BREW", "control:/_tamsel/routes", "OTHER (no route)"},
      {"GETS", "control:/_replay/", "OTHER (no route)"},
  };
  // A fresh counter per case lets the whole map be compared with a single entry, while the outer
  // one adds up all the cases. "Post" matches the registered "post" whatever its case, yet keeps
  // the client's spelling in the key.
  for (const auto& c : cases) {
    RequestCounters one;
    one.addRouteMethod("GET");
    one.addRouteMethod("post");
    one.countRoute(c.method, c.part);
    EXPECT_EQ(one.routeCounts(), (std::map<std::string, uint64_t>{{c.key, 1}})) << c.method << " " << c.part;
    counters.countRoute(c.method, c.part);
  }
  // PUT, BREW and GETS land here together, two of them with a control part that the key drops.
  EXPECT_EQ(counters.routeCounts().at("OTHER (no route)"), 3u);
}

}  // namespace
}  // namespace tamsel
