// Body decoding and the form parser. The input's first bytes choose a
// Content-Type and the route's body settings (policy, accepted encodings,
// whether the Content-Type selects, form style); the rest is the body. A
// body decodes to an object or to a refusal, never to a fault, and a decoded
// object can always be written as JSON: handlers echo bodies into replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "runtime/json/json_writer.hpp"
#include "runtime/request/body.hpp"
#include "runtime/request/ctx.hpp"

namespace {

void CheckWritable(const tamsel::json::object& obj) {
  std::string out;
  if (tamsel::Status err = tamsel::AppendJSON(out, obj); !err.ok()) {
    std::fprintf(stderr, "a decoded body cannot be written: %s\n", err.message().c_str());
    FUZZ_CHECK(err.ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> kContentTypes = {
      "", "application/json", "application/x-www-form-urlencoded", "Application/JSON; charset=utf-8",
      " application/x-www-form-urlencoded ;x=y", "text/plain", "multipart/form-data"};
  static const std::vector<std::string> kPolicies = {"", "json", "form"};
  static const std::vector<std::vector<std::string>> kAccepted = {{}, {"json"}, {"form"}, {"json", "form"},
                                                                  {"form", "json"}};
  static const std::vector<std::string> kStyles = {"", "json_fields"};

  fuzz::Input in(data, size);
  tamsel::Ctx c;
  const std::string& contentType = kContentTypes[in.Choose(kContentTypes.size())];
  if (!contentType.empty()) c.Headers.Set("Content-Type", contentType);
  c.bodyPolicy = kPolicies[in.Choose(kPolicies.size())];
  c.bodyAccepted = kAccepted[in.Choose(kAccepted.size())];
  c.bodyCTSelects = in.Flag();
  c.formStyle = kStyles[in.Choose(kStyles.size())];
  const std::string_view body = in.Rest();
  c.rawBody = std::string(body);

  const tamsel::BodyOutcome first = c.BodyResult();
  if (first.body != nullptr) CheckWritable(*first.body);
  const tamsel::BodyOutcome second = c.BodyResult();
  FUZZ_CHECK(second.body == first.body && second.decode == first.decode);

  // The form parser's entry points on their own.
  if (std::optional<tamsel::json::object> form = tamsel::parseForm(body)) CheckWritable(*form);
  if (std::optional<tamsel::json::object> styled = tamsel::parseFormStyled(body, "json_fields")) {
    CheckWritable(*styled);
  }
  const auto pairs = tamsel::parseFormPairs(body);
  const auto values = tamsel::parseFormValues(body);
  FUZZ_CHECK(pairs.has_value() == values.has_value());
  if (pairs) {
    for (const auto& [name, value] : *pairs) (void)tamsel::formKeySegments(name);
  }
  (void)tamsel::EncodingForMediaType(body);
  (void)tamsel::looksLikeJSON(body);
  return 0;
}
