// Argument moves for aliases that change the method: a request sent as POST
// to an alias of a GET route brings its body fields into the query, and a
// GET sent to an alias of a POST route brings its query into the body, so the
// target handler finds its arguments where it expects them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/http/http_types.hpp"
#include "runtime/request/ctx.hpp"

namespace tamsel {

// The request's arguments after the move: they replace the query, the raw
// body and the headers that the handler sees.
struct AliasArgs {
  QueryValues query;
  std::string body;
  Headers headers;
};

// Moves the arguments of a request that reached its route through a
// method-changing alias. `accepted` is the target route's accepted body
// encodings.
AliasArgs aliasArguments(const Request& req, std::string_view body,
                         const std::vector<std::string>& accepted);

// The body's top-level fields as name -> values: JSON (when labelled so or
// when it starts like JSON) gives one value per member, a string as its text
// and anything else as its JSON text; other bodies are read as flat form text.
// nullopt when the body cannot be read.
std::optional<QueryValues> bodyFields(std::string_view contentType, std::string_view body);

}  // namespace tamsel
