// The WebSocket gateway's two readers of client input: the frame reader and
// the command handler. One process-wide demo streaming twin with two open
// markets stands behind a connection's subscriptions.
//
// Input: three bytes give the length of the frame part (big-endian), one byte
// seeds the chunk sizes, one byte picks what happens between commands; then
// the frame part, then the commands, one per line.
//
// The frame part is read as a connection reads it, growing its buffer a
// chunk at a time, and must give exactly the frames (and the same refusal)
// that one parse of the whole buffer gives. Every frame read must come back
// the same through the writer. The payloads of its text and binary frames,
// then the command lines, go to one fresh connection's subscriptions, with
// events, polls and world resets in between; every text it sends must be a
// JSON object.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_input.hpp"
#include "models/wsdemo/demo.hpp"
#include "runtime/http/http_types.hpp"
#include "runtime/json/json.hpp"
#include "runtime/process/run.hpp"
#include "runtime/server.hpp"
#include "runtime/ws/frame.hpp"
#include "runtime/ws/subscriptions.hpp"

namespace {

struct Twin {
  std::shared_ptr<tamsel::Server> server;
  std::shared_ptr<const tamsel::WSGatewayConfig> cfg;
};

Twin* Start() {
  auto* t = new Twin;
  const tamsel::EnvLookup env = [](const char*) { return std::string(); };
  t->server = wsdemo::newTwin(twinapi::TwinSpec{}, env);
  if (tamsel::Status err = tamsel::Boot(*t->server, {}); !err.ok()) {
    std::fprintf(stderr, "boot: %s\n", err.message().c_str());
    std::abort();
  }
  t->cfg = std::make_shared<const tamsel::WSGatewayConfig>(wsdemo::GatewayConfig(env));
  return t;
}

// A request served in process; the status of its reply.
int Post(tamsel::Server& server, std::string path, std::string body, std::string actor = "") {
  tamsel::Request req;
  req.method = "POST";
  req.target = path;
  req.path = std::move(path);
  req.host = "localhost";
  req.body = std::move(body);
  req.headers.Add("Content-Type", "application/json");
  if (!actor.empty()) req.headers.Add("X-Tamsel-Actor", std::move(actor));
  int status = 0;
  {
    auto ex = std::make_shared<tamsel::Exchange>(std::move(req));
    ex->OnFinish([&status](tamsel::Exchange& done) { status = done.response.status(); });
    server.ServeHTTP(ex);
  }
  return status;
}

// The empty world again, with the markets AAA and BBB open.
void PutBack(tamsel::Server& server) {
  FUZZ_CHECK(server.ApplyScenario(server.baselineWorld()).ok());
  FUZZ_CHECK(Post(server, "/markets", R"({"ticker":"AAA"})") == 201);
  FUZZ_CHECK(Post(server, "/markets", R"({"ticker":"BBB"})") == 201);
}

// What reading a stream of bytes gave: its frames in order, and whether it
// ended on a refusal.
struct Reading {
  std::vector<std::pair<uint8_t, std::string>> frames;
  bool refused = false;

  bool operator==(const Reading&) const = default;
};

// Parses every whole frame at the front of `buffer` and drops it; stops at a
// refusal or where more bytes are needed.
void Drain(std::string& buffer, Reading& out) {
  while (!out.refused) {
    tamsel::WsFrameParse p = tamsel::ParseWsFrame(buffer);
    switch (p.kind) {
      case tamsel::WsFrameParse::Kind::NeedMore:
        FUZZ_CHECK(p.needed > buffer.size());
        return;
      case tamsel::WsFrameParse::Kind::TooLarge:
        out.refused = true;
        return;
      case tamsel::WsFrameParse::Kind::Frame:
        FUZZ_CHECK(p.frame.consumed >= 2 && p.frame.consumed <= buffer.size());
        FUZZ_CHECK(p.frame.payload.size() <= tamsel::kWsMaxPayload);
        FUZZ_CHECK(p.frame.opcode <= 0x0F);
        out.frames.emplace_back(p.frame.opcode, std::move(p.frame.payload));
        buffer.erase(0, p.frame.consumed);
        break;
    }
  }
}

Reading ReadWhole(std::string_view bytes) {
  Reading out;
  std::string buffer(bytes);
  Drain(buffer, out);
  return out;
}

Reading ReadInChunks(std::string_view bytes, uint8_t seed) {
  Reading out;
  std::string buffer;
  uint32_t state = seed * 2654435761u + 1;
  while (!bytes.empty() && !out.refused) {
    state = state * 1103515245u + 12345u;
    const size_t chunk = std::min<size_t>(bytes.size(), 1 + (state >> 16) % 9);
    buffer.append(bytes.substr(0, chunk));
    bytes.remove_prefix(chunk);
    Drain(buffer, out);
  }
  return out;
}

void CheckRoundTrip(uint8_t opcode, const std::string& payload) {
  const tamsel::WsFrameParse again = tamsel::ParseWsFrame(tamsel::EncodeWsFrame(opcode, payload));
  FUZZ_CHECK(again.kind == tamsel::WsFrameParse::Kind::Frame);
  FUZZ_CHECK(again.frame.opcode == opcode && again.frame.payload == payload);
}

void CheckSent(const std::string& text) {
  tamsel::Result<tamsel::json::value> doc = tamsel::ParseJSON(text);
  FUZZ_CHECK(doc.ok() && doc->is_object());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Twin* twin = Start();
  tamsel::Server& server = *twin->server;

  fuzz::Input in(data, size);
  size_t frameBytes = 0;
  for (int i = 0; i < 3; ++i) frameBytes = frameBytes * 256 + in.Choose(256);
  const auto chunkSeed = static_cast<uint8_t>(in.Choose(256));
  const size_t actions = in.Choose(256);
  const std::string_view rest = in.Rest();
  const std::string_view frames = rest.substr(0, std::min(frameBytes, rest.size()));
  const std::string_view commandText = rest.substr(frames.size());

  const Reading whole = ReadWhole(frames);
  FUZZ_CHECK(ReadInChunks(frames, chunkSeed) == whole);
  for (const auto& [opcode, payload] : whole.frames) CheckRoundTrip(opcode, payload);

  std::vector<std::string> commands;
  for (const auto& [opcode, payload] : whole.frames) {
    // The read loop hands text and binary frames to the command handler and
    // stops at the first frame that ends the connection.
    if (opcode == tamsel::kWsOpText || opcode == tamsel::kWsOpBinary) {
      commands.push_back(payload);
    } else if (opcode != tamsel::kWsOpPing && opcode != tamsel::kWsOpPong) {
      break;
    }
  }
  for (std::string_view line = commandText; !line.empty();) {
    const size_t end = line.find('\n');
    commands.emplace_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
  }

  PutBack(server);
  tamsel::Server* srv = &server;
  tamsel::WsWorldPort port{
      [srv](std::string_view name, const std::function<void(tamsel::Ctx&)>& step) { srv->RunStep(name, step); },
      srv->egress(), [srv] { return srv->reseedGen(); }};
  tamsel::WsSubscriptions subs(twin->cfg, port, "member", CheckSent);
  for (size_t i = 0; i < commands.size(); ++i) {
    subs.handleCommand(commands[i]);
    switch ((actions >> (2 * (i % 4))) & 3) {
      case 1:
        (void)Post(server, "/orders", R"({"ticker":"AAA","qty":1,"client_ref":"r"})", "other");
        (void)Post(server, "/notes", R"({"key":"k1","text":"t"})");
        (void)Post(server, "/trades", R"({"ticker":"BBB","price":2,"qty":1})");
        subs.poll();
        break;
      case 2:
        subs.poll();
        break;
      case 3:
        PutBack(server);
        subs.poll();
        break;
      default:
        break;
    }
  }
  subs.poll();
  return 0;
}
