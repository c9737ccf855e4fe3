/*
 * Reads a request's credential and actor from its headers. A basic credential goes from the header
 * through strict base64 decoding to the split into key and password. An early return leaves the
 * fields set so far, so a malformed credential counts as presented but not valid.
 */
#include "runtime/auth.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include "runtime/text.hpp"

namespace tamsel {

namespace {

// Strict standard base64 with padding: the length is a multiple of four and
// every byte belongs to the alphabet; "=" only as trailing padding.
bool DecodeBase64Strict(std::string_view in, std::string* out) {
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (c == '=') {
      // An equals sign may stand only in the last two places, and pad sees to it that nothing else
      // follows one: "Q=AA" fails here, as 1 + 2 < 4, and "QQ=A" fails in the next branch.
      if (i + 2 < in.size()) return false;
      ++pad;
    } else if (!alpha || pad > 0) {
      return false;
    }
  }
  namespace b64 = boost::beast::detail::base64;
  out->resize(b64::decoded_size(in.size()));
  const auto [written, read] = b64::decode(out->data(), in.data(), in.size());
  if (read != in.size()) return false;
  out->resize(written);
  return true;
}

// "Basic <base64(user:password)>", the scheme name case-insensitive.
Credential BasicCredential(const Headers& headers, const AuthSpec& auth) {
  Credential cred;
  const auto* values = headers.Values(auth.Header.empty() ? "Authorization" : auth.Header);
  if (values == nullptr || values->empty()) return cred;
  const std::string& value = values->front();
  if (value.size() < 6 || ToLowerASCII(value.substr(0, 6)) != "basic ") return cred;
  cred.presented = true;
  std::string decoded;
  if (!DecodeBase64Strict(value.substr(6), &decoded)) return cred;
  // The first colon splits, so a password may hold colons: "ab:c:d" gives the key "ab" and the
  // password "c:d".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return cred;
  // The key is filled in even when valid ends up false, so a caller must test valid before relying
  // on it.
  cred.key = decoded.substr(0, colon);
  const std::string password = decoded.substr(colon + 1);
  cred.valid = !cred.key.empty() && (auth.BasicPassword != "empty" || password.empty());
  // A credential sent twice is never valid.
  if (values->size() > 1) cred.valid = false;
  return cred;
}

}  // namespace

Credential extractCredential(const Headers& headers, const AuthSpec& auth) {
  if (auth.Scheme == "basic") return BasicCredential(headers, auth);
  return Credential{};
}

std::string actorFromHeaders(const Headers& headers, std::string_view actorKeyHeader) {
  std::string actor = headers.Get("X-Tamsel-Actor");
  if (!actor.empty()) return actor;
  if (!actorKeyHeader.empty()) {
    actor = headers.Get(actorKeyHeader);
    if (!actor.empty()) return actor;
  }
  return "member";
}

}  // namespace tamsel
