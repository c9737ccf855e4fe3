// The countries of postcard addresses: one spelling of the United States, and
// the test for an international destination or return address.
#include "models/vek/postcard_create.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {

twinapi::json::value iv_post_postcards_country(const twinapi::json::value* v) {
  if (v == nullptr || !v->is_string()) return nullptr;
  const std::string_view trimmed = TrimUnicodeSpace(v->get_string());
  if (trimmed.empty()) return nullptr;
  std::string upper = ToUpperUnicode(trimmed);
  if (upper == "US" || upper == "USA" || upper == "UNITED STATES" || upper == "UNITED STATES OF AMERICA") {
    return "UNITED STATES";
  }
  return twinapi::json::value(std::move(upper));
}

bool iv_post_postcards_isInternational(const twinapi::json::value* v) {
  const twinapi::json::value country = iv_post_postcards_country(v);
  return country.is_string() && country.get_string() != "UNITED STATES";
}

}  // namespace vek
