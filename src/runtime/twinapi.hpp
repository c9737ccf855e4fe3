// The thin public interface through which a twin model reaches the runtime:
// the TwinSpec record, the server it builds, the request context and
// the record helpers. A model includes this header and nothing else of the
// runtime.
#pragma once

#include "runtime/coerce.hpp"
#include "runtime/ctx.hpp"
#include "runtime/cursor.hpp"
#include "runtime/embedded_fs.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/reply.hpp"
#include "runtime/seed.hpp"
#include "runtime/server.hpp"
#include "runtime/text.hpp"
#include "runtime/twin_spec.hpp"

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
using tamsel::TwinSpec;
namespace json = tamsel::json;

// Builds the server; a malformed TwinSpec ends the process.
inline std::shared_ptr<Server> New(TwinSpec spec, const tamsel::EnvLookup& env = tamsel::ProcessEnv) {
  return tamsel::New(std::move(spec), env);
}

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

// UTF-8 decoding, one scalar value at a time (text.hpp).
using tamsel::DecodeRune;

// The seed manifest a model declares, and what its after-seed hook is told
// (seed.hpp).
using tamsel::FieldSpec;
using tamsel::RegisterSpec;
using tamsel::SeedChange;
using tamsel::SeedManifest;

}  // namespace twinapi
