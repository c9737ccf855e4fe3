#include "runtime/request/auth.hpp"

#include <openssl/evp.h>

#include "runtime/base/text.hpp"
#include "runtime/request/body.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kDefaultCredentialHeader = "Authorization";


bool EqualFoldASCII(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

std::string_view CredentialHeader(const AuthSpec& auth) {
  return auth.Header.empty() ? kDefaultCredentialHeader : std::string_view(auth.Header);
}

// The first value of the query parameter, or the empty text.
std::string FirstQueryValue(const QueryValues& query, std::string_view name) {
  auto it = query.find(name);
  return it == query.end() || it->second.empty() ? std::string() : it->second.front();
}

bool IsBase64Alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with padding, strictly: whole four-character groups of the
// standard alphabet, "=" only as one or two trailing pad characters. OpenSSL
// does the decoding; the checks come first because its decoder skips white
// space and does not insist on padding being where it belongs.
std::optional<std::string> DecodeBase64Std(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < in.size(); ++i) {
    if (!IsBase64Alphabet(in[i])) return std::nullopt;
  }
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes of output.
  out.resize(out.size() - pad);
  return out;
}

// Splits "<word> <rest>" of a trimmed header value; nullopt without a space
// or when the word is not `scheme` (ignoring case). The rest is trimmed.
std::optional<std::string_view> SchemeParameter(std::string_view value, std::string_view scheme) {
  const size_t space = value.find(' ');
  if (space == std::string_view::npos || !EqualFoldASCII(value.substr(0, space), scheme)) return std::nullopt;
  return TrimASCIISpace(value.substr(space + 1));
}

std::optional<std::string> BasicReading(std::string_view value, const AuthSpec& auth) {
  auto encoded = SchemeParameter(value, "Basic");
  if (!encoded) return std::nullopt;
  auto decoded = DecodeBase64Std(*encoded);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  std::string user = decoded->substr(0, colon);
  const bool passwordEmpty = colon == std::string::npos || colon + 1 == decoded->size();
  if (auth.BasicPassword == "empty" && !passwordEmpty) return std::nullopt;
  return user;
}

// How many values the primary place holds, and whether it is there at all.
struct PlaceCount {
  bool present = false;
  size_t values = 0;
};

PlaceCount CountPrimaryPlace(const Headers& headers, const QueryValues& query, const AuthSpec& auth) {
  PlaceCount count;
  if (SchemeOf(auth) == "query") {
    auto it = query.find(auth.Param);
    if (it != query.end()) count = {true, it->second.size()};
    return count;
  }
  // Names are stored canonically, but a name that cannot be canonicalised is
  // stored as sent: compare every name without regard to case.
  const std::string wanted = ToLowerASCII(CredentialHeader(auth));
  for (const auto& [name, values] : headers) {
    if (ToLowerASCII(name) != wanted) continue;
    count.present = true;
    count.values += values.size();
  }
  return count;
}

// The single "form" alternative, read when the primary place is empty.
const CredentialTransport* FormAlternative(const AuthSpec& auth) {
  if (auth.Alternatives.size() != 1) return nullptr;
  const auto& alt = auth.Alternatives.front();
  return alt.Scheme == "form" && !alt.Param.empty() ? &alt : nullptr;
}

Credential FormCredential(std::string_view body, const std::string& param) {
  Credential cred;
  auto form = parseFormValues(body);
  const std::vector<std::string>* values = nullptr;
  if (form) {
    auto it = form->find(param);
    if (it != form->end()) values = &it->second;
  }
  if (values != nullptr) {
    for (const auto& v : *values) cred.presented = cred.presented || !TrimASCIISpace(v).empty();
  }
  if (values == nullptr || values->size() != 1) return cred;
  cred.key = TrimASCIISpace(values->front());
  cred.valid = !cred.key.empty();
  return cred;
}

}  // namespace

std::string_view SchemeOf(const AuthSpec& auth) {
  return auth.Scheme.empty() ? std::string_view("bearer") : std::string_view(auth.Scheme);
}

std::optional<std::string> primaryCredential(const Headers& headers, const QueryValues& query,
                                             const AuthSpec& auth) {
  const std::string_view scheme = SchemeOf(auth);
  if (scheme == "none") return std::string();
  if (scheme == "query") {
    if (auth.Param.empty()) return std::nullopt;
    return std::string(TrimASCIISpace(FirstQueryValue(query, auth.Param)));
  }
  const std::string first = headers.Get(CredentialHeader(auth));
  const std::string_view value = TrimASCIISpace(first);
  if (scheme == "header") return std::string(value);
  if (scheme == "basic") return BasicReading(value, auth);
  if (scheme == "bearer") {
    auto token = SchemeParameter(value, "Bearer");
    if (!token) return std::nullopt;
    return std::string(*token);
  }
  return std::nullopt;
}

bool primaryCredentialPresented(const Headers& headers, const QueryValues& query, const AuthSpec& auth) {
  const std::string_view scheme = SchemeOf(auth);
  if (scheme == "query") return !auth.Param.empty() && !TrimASCIISpace(FirstQueryValue(query, auth.Param)).empty();
  const std::string first = headers.Get(CredentialHeader(auth));
  const std::string_view value = TrimASCIISpace(first);
  if (scheme == "header") return !value.empty();
  if (scheme == "basic" || scheme == "bearer") {
    auto rest = SchemeParameter(value, scheme);
    return rest && !rest->empty();
  }
  return false;
}

Credential extractCredential(const Headers& headers, const QueryValues& query, std::string_view body,
                             const AuthSpec& auth) {
  auto primary = primaryCredential(headers, query, auth);
  Credential cred;
  cred.key = primary.value_or(std::string());
  cred.valid = primary.has_value();
  cred.presented = primaryCredentialPresented(headers, query, auth);
  if (SchemeOf(auth) == "none") return cred;

  const PlaceCount place = CountPrimaryPlace(headers, query, auth);
  if (place.present) {
    if (place.values == 1) return cred;
    // A credential sent twice is never valid, whichever copy would be read.
    return Credential{"", false, cred.presented};
  }
  const CredentialTransport* form = FormAlternative(auth);
  if (form != nullptr && EncodingForMediaType(headers.Get("Content-Type")) == "form") {
    return FormCredential(body, form->Param);
  }
  return cred;
}

std::optional<std::string> apiKeyOf(const Credential& cred, const AuthSpec& auth) {
  if (!cred.valid) return std::nullopt;
  if (SchemeOf(auth) == "none") return cred.key;
  if (cred.key.empty() || !StartsWith(cred.key, auth.KeyPrefix)) return std::nullopt;
  return cred.key;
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
