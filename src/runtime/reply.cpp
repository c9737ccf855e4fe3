/*
 * Encodes the whole value before any status goes out, so a failed encoding can still be answered
 * with a 500 and a message built by hand.
 */
#include "runtime/reply.hpp"

#include "runtime/json_writer.hpp"

namespace tamsel {

void writeJSON(ResponseWriter& w, int status, const json::value& value) {
  auto encoded = EncodeJSONLine(value);
  // Set ahead of both WriteHeader calls, so either reply carries it.
  w.Header().Set("Content-Type", "application/json");
  if (encoded.ok()) {
    w.WriteHeader(status);
    w.Write(*encoded);
    return;
  }
  std::string body = "{\"message\":";
  AppendJSONString(body, "twin could not encode its response: " + encoded.error().message());
  body += "}\n";
  w.WriteHeader(500);
  w.Write(body);
}

json::value MessageBody(std::string_view text) {
  json::object obj;
  obj["message"] = text;
  return obj;
}

}  // namespace tamsel
