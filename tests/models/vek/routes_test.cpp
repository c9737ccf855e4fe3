// The mail twin's route table and what it reports about itself.
#include <gtest/gtest.h>

#include "models/vek/twin.hpp"
#include "support/twin_harness.hpp"

namespace vek {
namespace {

using tamsel::testing::FakeEnv;
using tamsel::testing::Serve;

TEST(MailTwin, RouteListing) {
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  auto reply = Serve(*twin, "GET", "/_tamsel/routes");
  EXPECT_EQ(reply.body,
            R"({"routes":[{"method":"GET","template":"/addresses"},{"method":"POST","template":"/addresses"},)"
            R"({"method":"DELETE","template":"/addresses/{adr_id}"},{"method":"GET","template":"/addresses/{adr_id}"},)"
            R"({"method":"GET","template":"/postcards"},{"method":"POST","template":"/postcards"},)"
            R"({"method":"DELETE","template":"/postcards/{psc_id}"},{"method":"GET","template":"/postcards/{psc_id}"}]})"
            "\n");
}

TEST(MailTwin, EveryRouteReachesItsHandler) {
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/addresses"},          {"GET", "/addresses/adr_1"}, {"GET", "/postcards/psc_1"},
      {"DELETE", "/addresses/adr_1"}, {"GET", "/postcards"},       {"POST", "/addresses"},
      {"POST", "/postcards"},         {"DELETE", "/postcards/psc_1"},
  };
  for (const auto& [method, path] : requests) {
    auto reply = Serve(*twin, method, path);
    EXPECT_EQ(reply.status, 501) << method << " " << path;
    EXPECT_EQ(reply.body, "{\"message\":\"not implemented yet\"}\n");
  }
  EXPECT_EQ(Serve(*twin, "PATCH", "/addresses").status, 404);
}

TEST(MailTwin, VersionReport) {
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  auto v = Serve(*twin, "GET", "/_tamsel/version").JSON();
  EXPECT_EQ(v.at("auth_scheme"), "basic");
  EXPECT_EQ(v.at("world"), "vek_mailroom");
  EXPECT_EQ(v.at("product"), "vek-twin");
  EXPECT_EQ(v.at("version"), "0.0.2");
  EXPECT_EQ(v.at("env"), nullptr);
  const std::string hash(v.at("model_hash").as_string());
  EXPECT_EQ(hash.size(), 71u);
  EXPECT_EQ(hash.rfind("sha256:", 0), 0u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

}  // namespace
}  // namespace vek
