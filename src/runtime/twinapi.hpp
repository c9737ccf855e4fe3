// The thin public interface through which a twin model reaches the runtime:
// the specification record, the server it builds, the request context and
// the record helpers. A model includes this header and nothing else of the
// runtime.
#pragma once

#include "runtime/ctx.hpp"
#include "runtime/embedded_fs.hpp"
#include "runtime/json.hpp"
#include "runtime/reply.hpp"
#include "runtime/server.hpp"
#include "runtime/twin_spec.hpp"

namespace twinapi {

using tamsel::Ctx;
using tamsel::AuthSpec;
using tamsel::EmbeddedFS;
using tamsel::EnvLookup;
using tamsel::ProcessEnv;
using tamsel::Handler;
using tamsel::MessageBody;
using tamsel::Server;
using tamsel::TwinSpec;
namespace json = tamsel::json;

// Builds the server; a malformed specification ends the process.
inline std::shared_ptr<Server> New(TwinSpec spec, const tamsel::EnvLookup& env = tamsel::ProcessEnv) {
  return tamsel::New(std::move(spec), env);
}

// A value's text, or the empty text for anything that is not a text.
inline std::string AsString(const json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return {};
}

}  // namespace twinapi
