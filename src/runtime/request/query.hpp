// URL query decoding.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Decoded query: name -> values in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes a raw query into name -> values. Pairs are separated by "&"; a pair
// holding ";" or a malformed escape is skipped; "+" decodes to a space.
QueryValues ParseQuery(std::string_view rawQuery);

// Percent-decodes query text ("+" as space); nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace tamsel
