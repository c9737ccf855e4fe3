// The mail twin's route table and what it reports about itself.
#include <gtest/gtest.h>

#include "models/vek/twin.hpp"
#include "support/twin_harness.hpp"

namespace vek {
namespace {

using tamsel::testing::FakeEnv;
using tamsel::testing::Serve;
namespace json = twinapi::json;

// Drives the mail twin in process: each test builds its own twin from an empty spec and hands it
// requests through Serve, with no socket in between. The first two tests belong together, one
// fixing the listed route table and the other sending a request to each listed route. The last one
// pins the version report, checking the shape of its build-dependent values before comparing the
// whole.
TEST(MailTwin, RouteListing) {
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  auto reply = Serve(*twin, "GET", "/_tamsel/routes");
  // Entries are ordered by template, then by method, so DELETE precedes GET on the same template.
  // The comparison is of exact text, closing newline included.
  EXPECT_EQ(reply.body,
            R"({"routes":[{"method":"GET","template":"/addresses"},{"method":"POST","template":"/addresses"},)"
            R"({"method":"DELETE","template":"/addresses/{adr_id}"},{"method":"GET","template":"/addresses/{adr_id}"},)"
            R"({"method":"GET","template":"/postcards"},{"method":"POST","template":"/postcards"},)"
            R"({"method":"DELETE","template":"/postcards/{psc_id}"},{"method":"GET","template":"/postcards/{psc_id}"}]})"
            "\n");
}

TEST(MailTwin, EveryRouteReachesItsHandler) {
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  // One request for each of the eight listed routes; a route added to the table needs a line here
  // too.
  const std::pair<std::string, std::string> requests[] = {
      {"GET", "/addresses"},          {"GET", "/addresses/adr_1"}, {"GET", "/postcards/psc_1"},
      {"DELETE", "/addresses/adr_1"}, {"GET", "/postcards"},       {"POST", "/addresses"},
      {"POST", "/postcards"},         {"DELETE", "/postcards/psc_1"},
  };
  // Without a credential, every handler answers 401 in the mail envelope;
  // the no-route reply is 404.
  for (const auto& [method, path] : requests) {
    auto reply = Serve(*twin, method, path);
    EXPECT_EQ(reply.status, 401) << method << " " << path;
    EXPECT_NE(reply.body.find("\"code\":\"unauthorized\""), std::string::npos) << method << " " << path;
  }
  EXPECT_EQ(Serve(*twin, "PATCH", "/addresses").status, 404);
}

TEST(MailTwin, VersionReport) {
  auto twin = newTwin(twinapi::TwinSpec{}, FakeEnv());
  auto v = Serve(*twin, "GET", "/_tamsel/version").JSON().as_object();
  const std::string hash(v.at("model_hash").as_string());
  // 71 is the 7 characters of "sha256:" plus 64 hex digits.
  EXPECT_EQ(hash.size(), 71u);
  EXPECT_EQ(hash.rfind("sha256:", 0), 0u);
  // The search starts at 7 because the prefix itself holds letters that are no hex digits.
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 7), std::string::npos);
  const std::string commit(v.at("commit").as_string());
  EXPECT_EQ(commit.size(), 40u);
  // The commit and hash are copied from the reply, so only the checks above test them.
  json::object expected = {
      {"api_base_paths", nullptr},
      {"auth_scheme", "basic"},
      {"body_accepted", nullptr},
      {"body_ct_selects", false},
      {"commit", commit},
      {"compat_auth", false},
      {"compat_body_encoding", false},
      {"contract", 9},
      {"credential_required", 0},
      {"egress_retain", 100000},
      {"env", nullptr},
      {"initial_clock", "2026-01-01T00:00:00Z"},
      {"model_hash", hash},
      {"network", json::object{{"enabled", false}, {"endpoints", 0}, {"profile_digest", ""}}},
      {"preserve_service_urls", false},
      {"product", "vek-twin"},
      {"service_hosts", nullptr},
      {"version", "0.0.2"},
      {"world", "vek_mailroom"},
  };
  // Whole objects are compared, so a field added to the report fails here until it is listed.
  EXPECT_EQ(v, expected);
}

}  // namespace
}  // namespace vek
