// How POST /postcards reads a send date.
#include "models/vek/postcard_create.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {

std::optional<UTCInstant> iv_post_postcards_parseDate(const twinapi::json::value& v) {
  const twinapi::json::string* text = v.if_string();
  if (text == nullptr) return std::nullopt;
  const std::string_view trimmed = TrimUnicodeSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  if (std::optional<UTCInstant> t = ParseDateText(trimmed)) return t;
  // Last resort: whole Unix seconds given as text (a JSON number never gets
  // here: only texts are send dates).
  if (std::optional<int64_t> sec = twinapi::ParseUnixSeconds(v)) return FromUnixSeconds(*sec);
  return std::nullopt;
}

}  // namespace vek
