// The thin public interface through which a twin model reaches the runtime:
// the TwinSpec record, the server it builds, the request context and
// the record helpers. A model includes this header and nothing else of the
// runtime. The server stays opaque here: a model builds it with New, gives
// it routes with Handle and hands it to Run, and never sees its world lock,
// its registers or its seeding.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/embedded_fs.hpp"
#include "runtime/base/log.hpp"
#include "runtime/base/process_env.hpp"
#include "runtime/base/result.hpp"
#include "runtime/base/text.hpp"
#include "runtime/json/coerce.hpp"
#include "runtime/json/json.hpp"
#include "runtime/request/ctx.hpp"
#include "runtime/request/reply.hpp"
#include "runtime/scenarios/seed.hpp"
#include "runtime/twin_spec.hpp"
#include "runtime/world/cursor.hpp"
#include "runtime/world/egress_log.hpp"
#include "runtime/ws/gateway_config.hpp"

namespace tamsel {
class Server;  // defined by the runtime alone
}  // namespace tamsel

namespace twinapi {

using tamsel::Ctx;
using tamsel::AuthSpec;
using tamsel::BodyDecode;
using tamsel::BodyDecoded;
using tamsel::BodyOutcome;
using tamsel::EmbeddedFS;
using tamsel::EnvLookup;
using tamsel::ProcessEnv;
using tamsel::Handler;
using tamsel::Instant;
using tamsel::Log;
using tamsel::MessageBody;
using tamsel::ReplyHeaders;
using tamsel::Server;
using tamsel::Status;
using tamsel::TwinSpec;
namespace json = tamsel::json;

// Builds the server; a malformed TwinSpec ends the process.
std::shared_ptr<Server> New(TwinSpec spec, const EnvLookup& env = ProcessEnv);

// Registers a route on the server, after New and before Run. The order of
// registration is the order the routes are listed in.
void Handle(Server& server, std::string_view method, std::string_view templ, Handler handler);

// The process after assembly: the command line (`args`, after the program
// name), a one-shot answer or boot and serve on `addr`. Returns once the
// twin stops; the error is what the program reports before it exits 1.
Status Run(Server& server, const std::string& addr, const std::vector<std::string>& args);

// Records and the conversions of decoded values (coerce.hpp), list paging
// (cursor.hpp).
using tamsel::AsInt64;
using tamsel::AsString;
using tamsel::CopyRecord;
using tamsel::decodeCursor;
using tamsel::encodeCursor;
using tamsel::MakeRecord;
using tamsel::Page;
using tamsel::PageResult;
using tamsel::ParseUnixSeconds;
using tamsel::Record;

// The orders a model lists a register in, kept by the store (TwinSpec's
// Indexes; Store::Index walks one), and the records they hold
// (ordered_index.hpp).
using tamsel::IndexPlace;
using tamsel::IndexSpec;
using tamsel::OrderedIndex;
using tamsel::StoredRecord;

// UTF-8 decoding, one scalar value at a time (text.hpp).
using tamsel::DecodeRune;
// Unicode white space, and a text without it at either end (text.hpp).
using tamsel::IsUnicodeSpace;
using tamsel::TrimUnicodeSpace;

// The seed manifest a model declares, and what its after-seed hook is told
// (seed.hpp).
using tamsel::FieldSpec;
using tamsel::RegisterSpec;
using tamsel::SeedChange;
using tamsel::SeedManifest;

// Side effects a handler reports (Ctx::Egress), and the WebSocket gateway a
// streaming model mounts (a MountSpec whose Build calls WSGateway) to stream
// them by channel (egress_log.hpp, ws/gateway_config.hpp).
using tamsel::EgressEvent;
using tamsel::EgressLog;
using tamsel::HttpHandler;
using tamsel::MountSpec;
using tamsel::WSGatewayConfig;
using tamsel::WSKeyedChannel;
HttpHandler WSGateway(Server& server, WSGatewayConfig config);

}  // namespace twinapi
