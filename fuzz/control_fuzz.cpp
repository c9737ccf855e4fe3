// Bodies of the control endpoints that take one, through the control plane
// of one process-wide mail twin booted into a small world. An input is
// up to eight requests, one a line: the line's first byte chooses the
// endpoint (byte % 8: reset, egress-retain, scenario, seed, clock, seed-rng,
// ws-drop, network; the digits 0 to 7 read in that order), the rest is the
// body. Every reply is JSON (or a bare 204), never a server error; a refusal
// carries a message and changes nothing: no control event, the same
// registers, retention and network state. Where an endpoint maps a number,
// the twin's answer is held to what the number means: a clock advance is
// taken exactly when world time stays in range and moves the clock by that
// much, a retention is the number or 0, a seed the number, and a drop counts
// the connections it names. The world is put back every few inputs, as the
// request target does, so that what one input leaves behind reaches only
// the next few.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "models/vek/twin.hpp"
#include "runtime/base/embedded_fs.hpp"
#include "runtime/base/timefmt.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/json/json.hpp"
#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "runtime/world/registers.hpp"

namespace {

constexpr const char* kEndpoints[] = {"reset", "egress-retain", "scenario", "seed",
                                      "clock", "seed-rng",      "ws-drop",  "network"};
constexpr size_t kRequestsPerInput = 8;
constexpr int kInputsPerReset = 64;

struct Twin {
  std::shared_ptr<tamsel::Server> server;
  std::vector<int64_t> conns;  // fake WebSocket connections, never removed
  int64_t shut = 0;            // shutdowns asked of them
};

// A small stand-in for the canonical world, so that the resets and scenarios
// an input asks for stay cheap, and a second scenario that puts the clock at
// the latest world time.
const tamsel::EmbeddedFile kWorlds[] = {
    {"worlds/vek_mailroom.json",
     R"({"summary": "one address", "clock": "2026-02-01T00:00:00Z",
         "seed": {"state_address": {"adr_000000000000100f": {"id": "adr_000000000000100f", "object": "address",
             "name": "MARGOT ELLISON", "address_line1": "418 CEDAR HOLLOW RD", "address_city": "ASHEVILLE",
             "address_state": "NC", "address_zip": "28801", "address_country": "UNITED STATES",
             "date_created": "2026-01-02T09:15:04.220Z", "date_modified": "2026-01-02T09:15:04.220Z",
             "deleted": false}}}})"},
    {"worlds/last_day.json", R"({"summary": "the last world day", "clock": "2261-01-01T00:00:00Z", "rng_seed": -1})"},
};

Twin* Start() {
  static const tamsel::EmbeddedFS fs(kWorlds, std::size(kWorlds));
  twinapi::TwinSpec spec;
  spec.AddScenarioPack(&fs, "worlds");
  auto* t = new Twin;
  t->server = vek::newTwin(std::move(spec), [](const char*) { return std::string(); });
  if (tamsel::Status err = tamsel::Boot(*t->server, {}); !err.ok()) {
    std::fprintf(stderr, "boot: %s\n", err.message().c_str());
    std::abort();
  }
  for (const char* remote : {"127.0.0.1:5000", "127.0.0.1:5001"}) {
    t->conns.push_back(t->server->ws().add(tamsel::WsConnHooks{
        remote, "member", std::chrono::system_clock::time_point(), nullptr, [t] { ++t->shut; }}));
  }
  return t;
}

// What a refusal must leave as it was.
struct State {
  tamsel::Instant clock;
  int64_t steps = 0;
  int64_t seed = 0;
  std::map<std::string, int64_t, std::less<>> seqs;
  int64_t retain = 0;
  bool shaping = false;
  std::string digest;

  bool operator==(const State&) const = default;
};

State Snapshot(tamsel::Server& server) {
  State s;
  {
    auto world = server.LockWorld();
    s.clock = world.regs().Clock();
    s.steps = world.regs().Steps();
    s.seed = world.regs().SeedValue();
    s.seqs = world.regs().Seqs();
  }
  s.retain = server.egress().Retain();
  s.shaping = server.shaper().enabled();
  s.digest = server.shaper().digest();
  return s;
}

// The newest control event's number, from `seen` on.
int64_t LastControl(tamsel::Server& server, int64_t seen) {
  while (auto ev = server.activity().EventAfter(seen)) seen = ev->Seq;
  return seen;
}

bool NewControlEvent(tamsel::Server& server, int64_t seen) {
  for (auto ev = server.activity().EventAfter(seen); ev; ev = server.activity().EventAfter(ev->Seq)) {
    if (ev->Kind == "control") return true;
  }
  return false;
}

struct Reply {
  int status = 0;
  std::string body;
};

Reply Post(tamsel::Server& server, const std::string& path, std::string_view body) {
  tamsel::Request req;
  req.method = "POST";
  req.target = path;
  req.path = path;
  req.host = "127.0.0.1";
  req.body = std::string(body);
  Reply reply;
  auto ex = std::make_shared<tamsel::Exchange>(std::move(req));
  ex->OnFinish([&](tamsel::Exchange& done) {
    reply.status = done.response.status() == 0 ? 200 : done.response.status();
    reply.body = done.response.body();
  });
  server.ServeHTTP(ex);
  FUZZ_CHECK(ex->finished());
  return reply;
}

// The body's one integer member `name`, when the body is an object whose
// member of that name is a JSON integer of 64 bits.
std::optional<int64_t> IntegerMember(const tamsel::json::value* body, std::string_view name) {
  if (body == nullptr || !body->is_object()) return std::nullopt;
  const tamsel::json::value* v = body->as_object().if_contains(name);
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->as_int64();
}

const tamsel::json::value* Member(const tamsel::json::value& reply, std::string_view name) {
  return reply.is_object() ? reply.as_object().if_contains(name) : nullptr;
}

int64_t Nanos(tamsel::Instant t) { return t.time_since_epoch().count(); }

// The numbers an endpoint maps, against what they mean.
void CheckMeaning(Twin& twin, size_t endpoint, const tamsel::json::value* body, const State& before,
                  const Reply& reply, const tamsel::json::value& parsed) {
  const State after = Snapshot(*twin.server);
  const bool taken = reply.status < 400;
  switch (endpoint) {
    case 1: {  // egress-retain
      const auto n = IntegerMember(body, "retain");
      FUZZ_CHECK(taken == n.has_value());
      if (n) {
        FUZZ_CHECK(after.retain == (*n < 0 ? 0 : *n));
        const tamsel::json::value* shown = Member(parsed, "retain");
        FUZZ_CHECK(shown != nullptr && shown->is_int64() && shown->as_int64() == after.retain);
      }
      break;
    }
    case 4: {  // clock
      const tamsel::json::object* o = body != nullptr ? body->if_object() : nullptr;
      const tamsel::json::value* set = o != nullptr ? o->if_contains("set") : nullptr;
      const tamsel::json::value* advance = o != nullptr ? o->if_contains("advance_ms") : nullptr;
      if (o == nullptr || (set == nullptr) == (advance == nullptr)) {
        FUZZ_CHECK(reply.status == 400);
        break;
      }
      if (advance != nullptr) {
        const auto ms = IntegerMember(body, "advance_ms");
        if (!ms) {
          FUZZ_CHECK(reply.status == 400);
          break;
        }
        // Worked in 128 bits, where nothing overflows.
        const __int128 now = static_cast<__int128>(Nanos(before.clock)) + __int128{before.steps} * 1'000'000;
        const __int128 to = now + static_cast<__int128>(*ms) * 1'000'000;
        const bool fits = *ms == 0 || (*ms > 0 && to <= Nanos(tamsel::LatestWorldTime()));
        FUZZ_CHECK(taken == fits);
        FUZZ_CHECK(reply.status == (fits ? 200 : 422));
        if (fits) {
          FUZZ_CHECK(static_cast<__int128>(Nanos(after.clock)) ==
                     static_cast<__int128>(Nanos(before.clock)) + static_cast<__int128>(*ms) * 1'000'000);
          FUZZ_CHECK(after.steps == before.steps);
        }
        break;
      }
      if (!set->is_string()) {
        FUZZ_CHECK(reply.status == 400);
        break;
      }
      // Where the reader of whole instants reads the text, the clock takes
      // that instant inside the bounds and refuses it outside them.
      const auto t = tamsel::ParseRFC3339(set->as_string());
      if (t.ok()) {
        const bool inside = *t >= tamsel::EarliestWorldTime() && *t <= tamsel::LatestWorldTime();
        FUZZ_CHECK(reply.status == (inside ? 200 : 422));
        if (inside) FUZZ_CHECK(after.clock == *t);
      }
      if (taken) {
        FUZZ_CHECK(after.clock >= tamsel::EarliestWorldTime() && after.clock <= tamsel::LatestWorldTime());
        FUZZ_CHECK(after.steps == 0);
      } else {
        FUZZ_CHECK(reply.status == 400 || reply.status == 422);
      }
      break;
    }
    case 5: {  // seed-rng
      const auto n = IntegerMember(body, "seed");
      FUZZ_CHECK(taken == n.has_value());
      if (n) FUZZ_CHECK(after.seed == *n);
      break;
    }
    case 6: {  // ws-drop
      const tamsel::json::object* o = body != nullptr ? body->if_object() : nullptr;
      const auto id = IntegerMember(body, "id");
      const bool form = o != nullptr && (o->empty() || (o->size() == 1 && id));
      FUZZ_CHECK(taken == form);
      if (form) {
        int64_t named = static_cast<int64_t>(twin.conns.size());
        if (id) {
          named = 0;
          for (int64_t c : twin.conns) named += c == *id ? 1 : 0;
        }
        const tamsel::json::value* dropped = Member(parsed, "dropped");
        FUZZ_CHECK(dropped != nullptr && dropped->is_int64() && dropped->as_int64() == named);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Twin* const twin = Start();
  static int inputs = 0;
  static int64_t seen = 0;
  if (++inputs % kInputsPerReset == 0) {
    twin->server->Reset();
    twin->server->egress().SetRetain(100000);
  }
  tamsel::Server& server = *twin->server;
  fuzz::Input in(data, size);
  seen = LastControl(server, seen);
  for (size_t i = 0; i < kRequestsPerInput && !in.empty(); ++i) {
    const size_t endpoint = in.Choose(std::size(kEndpoints));
    const std::string_view body = in.Until('\n');
    const State before = Snapshot(server);
    const int64_t shutBefore = twin->shut;

    const Reply reply = Post(server, std::string("/_tamsel/") + kEndpoints[endpoint], body);
    FUZZ_CHECK(reply.status == 200 || reply.status == 204 || reply.status == 400 || reply.status == 404 ||
               reply.status == 422);
    tamsel::json::value parsed;
    if (reply.status == 204) {
      FUZZ_CHECK(reply.body.empty());
    } else {
      auto r = tamsel::ParseJSON(reply.body);
      FUZZ_CHECK(r.ok() && r->is_object());
      parsed = std::move(*r);
    }
    if (reply.status >= 400) {
      const tamsel::json::value* message = Member(parsed, "message");
      FUZZ_CHECK(message != nullptr && message->is_string() && !message->as_string().empty());
      FUZZ_CHECK(!NewControlEvent(server, seen));
      FUZZ_CHECK(Snapshot(server) == before);
      FUZZ_CHECK(twin->shut == shutBefore);
    }

    auto decoded = tamsel::ParseJSON(body);
    CheckMeaning(*twin, endpoint, decoded.ok() ? &*decoded : nullptr, before, reply, parsed);
    seen = LastControl(server, seen);
  }
  return 0;
}
