// The reader of json.hpp for callers that choose where a document's values
// live: an arena freed whole, for a large document read once and dropped.
#pragma once

#include <string_view>

#include "runtime/json/json.hpp"

namespace tamsel {

// ParseJSON, with every value of the document allocated from sp. The values
// must be gone before the resource behind sp is.
Result<json::value> ParseJSON(std::string_view text, json::storage_ptr sp);

}  // namespace tamsel
