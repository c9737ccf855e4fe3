#include "runtime/request/ctx.hpp"

#include "runtime/request/reply.hpp"
#include "runtime/world/registers.hpp"

namespace tamsel {

Instant Ctx::Now() {
  // Outside a step, reading the time is no step: nothing advances.
  if (step == nullptr) return Regs->Now();
  if (!step->now) step->now = Regs->SampleStep();
  return *step->now;
}

int64_t Ctx::NextSeq(std::string_view name) { return Regs->NextSeq(name); }

void Ctx::EndStep() {
  if (step == nullptr) return;
  // Hooks may add hooks, which run too: the length is read on every turn,
  // and each hook runs from a copy since adding one may move the list.
  for (size_t i = 0; i < step->hooks.size(); ++i) {
    auto hook = step->hooks[i];
    hook(*this);
  }
  step->hooks.clear();
  step->scratch.clear();
}

std::string Ctx::Path(std::string_view name) const {
  auto it = PathParams.find(name);
  return it == PathParams.end() ? std::string() : it->second;
}

// --- credentials -----------------------------------------------------------------

Credential Ctx::rawCredential() const {
  if (credential) return *credential;
  // A context made outside the request path reads its own request parts.
  return extractCredential(Headers, Query, rawBody, auth);
}

std::optional<std::string> Ctx::APIKey() const { return apiKeyOf(rawCredential(), auth); }

std::optional<std::string> Ctx::primaryCredential() const {
  return tamsel::primaryCredential(Headers, Query, auth);
}

bool Ctx::primaryCredentialPresented() const { return tamsel::primaryCredentialPresented(Headers, Query, auth); }

// --- the body --------------------------------------------------------------------

BodyOutcome Ctx::BodyResult() {
  if (!parsed) decodeBody();
  return BodyOutcome{body ? &*body : nullptr, decode};
}

void Ctx::decodeBody() {
  if (parsed) return;
  parsed = true;
  DecodedBody decoded =
      DecodeBody(rawBody, Headers.Get("Content-Type"), BodyRules{bodyAccepted, bodyCTSelects, formStyle, bodyPolicy});
  body = std::move(decoded.body);
  decode = decoded.decode;
}

// --- replies ----------------------------------------------------------------------
// REQUIRES: world lock held (the body may be a stored record).

void Ctx::JSON(int status, const json::value& value) { JSONWithHeaders(status, value, {}); }

void Ctx::JSONWithHeaders(int status, const json::value& value, const ReplyHeaders& headers) {
  written = true;
  // A world step outside a request has nobody to answer.
  if (w != nullptr) WriteServiceReply(*w, status, &value, headers, serviceHosts, origin);
}

void Ctx::JSON(int status, const json::object& value) { JSONWithHeaders(status, value, {}); }

void Ctx::JSONWithHeaders(int status, const json::object& value, const ReplyHeaders& headers) {
  written = true;
  if (w != nullptr) WriteServiceReply(*w, status, value, headers, serviceHosts, origin);
}

void Ctx::JSONWithHeaders(int status, std::nullopt_t, const ReplyHeaders& headers) {
  written = true;
  const json::value* none = nullptr;
  if (w != nullptr) WriteServiceReply(*w, status, none, headers, serviceHosts, origin);
}

}  // namespace tamsel
