// How POST /postcards reads the artwork of each side: a template id, an HTML
// text, an https URL or a file name.
#include <string>
#include <string_view>

#include "models/vek/mail.hpp"
#include "models/vek/postcard_create.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {
namespace {

// HTML of this many bytes or more is refused.
constexpr size_t kMaxHTMLBytes = 10000;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Artwork Refused(std::string_view code) { return Artwork{{}, false, code}; }

}  // namespace

Artwork iv_post_postcards_artwork(const twinapi::json::value& v) {
  const twinapi::json::string* text = v.if_string();
  if (text == nullptr) return Refused(kCodeInvalidFile);
  const std::string_view trimmed = TrimUnicodeSpace(*text);
  if (trimmed.empty()) return Refused(kCodeInvalidFile);

  const Artwork accepted{std::string(*text), true, {}};
  if (StartsWith(trimmed, "tmpl_")) return accepted;
  if (trimmed.find('<') != std::string_view::npos) {
    return trimmed.size() < kMaxHTMLBytes ? accepted : Refused(kCodeInvalidTemplateHTML);
  }
  const std::string lower = ToLowerUnicode(trimmed);
  if (StartsWith(lower, "https://")) return accepted;
  if (StartsWith(lower, "http://")) return Refused(kCodeInvalidFileURL);
  for (std::string_view extension : {".pdf", ".png", ".jpg", ".jpeg"}) {
    if (EndsWith(lower, extension)) return accepted;
  }
  return Refused(kCodeInvalidFileURL);
}

}  // namespace vek
