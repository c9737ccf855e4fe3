// Credential extraction. The input's first byte chooses the model's
// credential scheme; then come header lines ("Name: value", up to an empty
// line), one raw query line, and the body. Reading a credential never fails,
// and a key authenticates only when it is valid and has the scheme's prefix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "runtime/request/auth.hpp"
#include "runtime/request/query.hpp"

namespace {

std::vector<tamsel::AuthSpec> Schemes() {
  std::vector<tamsel::AuthSpec> out;
  tamsel::AuthSpec basic;
  basic.Scheme = "basic";
  basic.BasicPassword = "empty";
  out.push_back(basic);
  basic.BasicPassword = "";
  basic.KeyPrefix = "test_";
  out.push_back(basic);
  tamsel::AuthSpec bearer;
  bearer.KeyPrefix = "sk_";
  bearer.Alternatives = {{"form", "api_key"}};
  out.push_back(bearer);
  tamsel::AuthSpec header;
  header.Scheme = "header";
  header.Header = "X-Api-Key";
  out.push_back(header);
  tamsel::AuthSpec query;
  query.Scheme = "query";
  query.Param = "key";
  query.Alternatives = {{"form", "key"}};
  out.push_back(query);
  tamsel::AuthSpec none;
  none.Scheme = "none";
  out.push_back(none);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<tamsel::AuthSpec> kSchemes = Schemes();
  fuzz::Input in(data, size);
  const tamsel::AuthSpec& auth = kSchemes[in.Choose(kSchemes.size())];

  tamsel::Headers headers;
  while (!in.empty()) {
    const std::string_view line = in.Until('\n');
    if (line.empty()) break;
    const size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.Add(line.substr(0, colon), std::string(value));
  }
  const tamsel::QueryValues query = tamsel::ParseQuery(in.Until('\n'));
  const std::string_view body = in.Rest();

  const tamsel::Credential cred = tamsel::extractCredential(headers, query, body, auth);
  const std::optional<std::string> key = tamsel::apiKeyOf(cred, auth);
  if (key) {
    FUZZ_CHECK(cred.valid && *key == cred.key);
    FUZZ_CHECK(std::string_view(*key).substr(0, auth.KeyPrefix.size()) == auth.KeyPrefix);
  }
  (void)tamsel::primaryCredential(headers, query, auth);
  (void)tamsel::primaryCredentialPresented(headers, query, auth);
  (void)tamsel::actorFromHeaders(headers, "X-Actor");
  return 0;
}
