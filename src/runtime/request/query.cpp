/*
 * Splits a raw query into pairs first and percent-decodes names and values afterwards, so an
 * escaped "&" or "=" stays part of its text.
 */
#include "runtime/request/query.hpp"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace tamsel {

std::optional<std::string> QueryUnescape(std::string_view text) {
  auto pct = boost::urls::make_pct_string_view(text);
  if (pct.has_error()) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues out;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    // A pair without "=" gets an empty value, so "flag" and "flag=" read alike. Only the first "="
    // splits: "a=b=c" gives a the value "b=c".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    out[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

}  // namespace tamsel
