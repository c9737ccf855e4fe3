// The runtime's JSON replies.
#pragma once

#include "runtime/http_types.hpp"
#include "runtime/json.hpp"

namespace tamsel {

// Writes status and the value as JSON plus a line feed, "Content-Type"
// "application/json"; <, > and & stay literal. A value that cannot be
// encoded is answered 500 {"message": "twin could not encode its response: ..."}.
void writeJSON(ResponseWriter& w, int status, const json::value& value);

// The runtime's usual reply body: {"message": text}.
json::value MessageBody(std::string_view text);

}  // namespace tamsel
