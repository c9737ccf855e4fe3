// Assembly: what New reads from the TwinSpec and the environment.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::FakeEnv;
using testing::MakeServer;

// A value that is no whole number keeps the default and says so in one log
// line; an empty one keeps it quietly.
TEST(Assembly, EgressRetentionFromEnvironment) {
  // Zero is a real setting, distinct from unset. A leading plus is accepted, while "-5" parses but
  // falls below the allowed range. The last value has 20 digits and overflows int64_t, whose
  // maximum has 19, so it must be refused rather than clamped.
  const struct {
    std::string value;
    int64_t want;
    bool logged;
  } cases[] = {
      {"", 100000, false},     {"0", 0, false},           {"25", 25, false},
      {"+7", 7, false},        {"-5", 100000, true},      {"lots", 100000, true},
      {"5x", 100000, true},    {"99999999999999999999", 100000, true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto server = MakeServer(TwinSpec{}, {{"TAMSEL_EGRESS_RETAIN", c.value}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->egress().Retain(), c.want) << c.value;
    // The leading space stands for whatever the logger writes before the message; that prefix is
    // left unchecked.
    const std::string line =
        " tamsel: TAMSEL_EGRESS_RETAIN \"" + c.value + "\" is not a whole number >= 0; keeping 100000\n";
    if (c.logged) {
      // Must stop the test here: with a shorter err the unsigned subtraction below would wrap and
      // substr would throw.
      ASSERT_GE(err.size(), line.size()) << c.value;
      EXPECT_EQ(err.substr(err.size() - line.size()), line) << c.value;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "") << c.value;
    }
  }
}

// The value is compared as exact text: "01" is not read as a number and " 1" is not trimmed.
TEST(Assembly, PreserveServiceURLsOnlyForOne) {
  const std::pair<std::string, bool> cases[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}};
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(MakeServer(TwinSpec{}, {{"TAMSEL_PRESERVE_SERVICE_URLS", value}})->preserveURLs(), want) << value;
  }
}

TEST(Assembly, GatewayTokenEnablesTheGate) {
  EXPECT_TRUE(MakeServer(TwinSpec{}, {{"TAMSEL_GATEWAY_TOKEN", "t"}})->ingressEnabled());
  // An empty token counts as no token, so the gate stays off.
  EXPECT_FALSE(MakeServer(TwinSpec{}, {{"TAMSEL_GATEWAY_TOKEN", ""}})->ingressEnabled());
}

TEST(Assembly, ClockEpochs) {
  TwinSpec spec;
  spec.ClockEpoch = "fixed";
  auto fixed = MakeServer(spec);
  {
    auto locked = fixed->LockWorld();
    EXPECT_EQ(FormatRFC3339Nano(locked.regs().InitialClock()), "2026-01-01T00:00:00Z");
  }

  spec.ClockEpoch = "startup";
  // Taken before assembly, so the startup clock can only be equal or later.
  const auto before = std::chrono::system_clock::now();
  auto startup = MakeServer(spec);
  {
    auto locked = startup->LockWorld();
    EXPECT_GE(locked.regs().InitialClock(), before);
    // Holds only because the world clock stands still after assembly instead of following system
    // time.
    EXPECT_EQ(locked.regs().Now(), locked.regs().InitialClock());
  }

  // Epoch names are case-sensitive. Assemble is called directly here because its result carries
  // the error to inspect.
  spec.ClockEpoch = "Startup";
  auto refused = Assemble(spec, FakeEnv());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid clock epoch: Startup");
}

TEST(Assembly, AliasWithEmptyTargetIsRefused) {
  TwinSpec spec;
  // The first two fields, method and path, come back in the error message to identify the alias.
  spec.Aliases = {{"GET", "/short", "", ""}};
  auto refused = Assemble(spec, FakeEnv());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid alias GET /short: empty target");
}

TEST(Assembly, InitRunsLastInOrder) {
  TwinSpec spec;
  std::vector<int> calls;
  spec.Init = {[&](Server&) { calls.push_back(1); }, [&](Server&) { calls.push_back(2); }};
  MakeServer(spec);
  // Checked right after MakeServer returns, so the hooks have to run during assembly, in list
  // order.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

// Init hooks run after assembly has let go of the world lock, so one may take
// it (a lock still held would hang here).
TEST(Assembly, InitHooksMayTakeTheWorldLock) {
  TwinSpec spec;
  // Starts at -1 so that a hook that never ran cannot pass for a world with zero steps.
  int64_t steps = -1;
  // The lock is a temporary, released at the end of this statement.
  spec.Init = {[&](Server& s) { steps = s.LockWorld().regs().Steps(); }};
  MakeServer(spec);
  EXPECT_EQ(steps, 0);
}

// The name, version and world come from the model's TwinSpec alone; what it
// leaves empty reads as "twin", "dev" and no world.
TEST(Assembly, IdentityAndWorldFromTheTwinSpec) {
  struct Case {
    std::string productName, version, world;
    std::string wantProduct, wantVersion;
  };
  // Name and version fall back independently, as the last two rows show; an empty world stays
  // empty.
  const Case cases[] = {
      {"mailer", "2.0.1", "home", "mailer", "2.0.1"},
      {"", "", "", "twin", "dev"},
      {"mailer", "", "", "mailer", "dev"},
      {"", "3.1", "home", "twin", "3.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.productName + "|" + c.version + "|" + c.world);
    TwinSpec spec;
    spec.ProductName = c.productName;
    spec.Version = c.version;
    spec.CanonicalWorld = c.world;
    spec.ModelHash = "sha256:x";
    auto server = MakeServer(spec);
    EXPECT_EQ(server->baselineWorld(), c.world);

    auto report = testing::Serve(*server, "GET", "/_tamsel/version").JSON();
    EXPECT_EQ(report.at("product"), json::value(c.wantProduct));
    EXPECT_EQ(report.at("version"), json::value(c.wantVersion));
    EXPECT_EQ(report.at("world"), json::value(c.world));

    ::testing::internal::CaptureStdout();
    const Status err = tamsel::Run(*server, ":0", {"--version"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(err.ok()) << err.message();
    // Compares the first output line only. Without a newline, npos + 1 wraps to 0 and yields an
    // empty string, so the check fails.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.wantProduct + " " + c.wantVersion + "\n");
  }
}

}  // namespace
}  // namespace tamsel
