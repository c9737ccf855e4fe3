// What the demo's handlers share: reading the body's members and the
// {"message": ...} refusals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/twinapi.hpp"

namespace wsdemo {

namespace json = twinapi::json;

// The request's body as a JSON object. Anything else is answered 400
// {"message": "body must be a JSON object"} and gives null.
const json::object* BodyObject(twinapi::Ctx& c);

// Answers {"message": message} with the status.
void Refuse(twinapi::Ctx& c, int status, std::string_view message);

// A member that must be a non-empty text; nullopt when it is missing or is
// anything else.
std::optional<std::string> NonEmptyText(const json::object& body, std::string_view name);

// A member that must be an integer above zero.
std::optional<int64_t> PositiveInteger(const json::object& body, std::string_view name);

// The open market with this ticker, or null.
twinapi::Record Market(const twinapi::Ctx& c, std::string_view ticker);

// Records one egress event whose payload is {"msg": msg}; owner empty: the
// event belongs to nobody in particular.
void EmitMessage(twinapi::Ctx& c, std::string_view type, json::object msg, std::string owner = "");

}  // namespace wsdemo
