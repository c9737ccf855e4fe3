#include "runtime/request/alias_args.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <cstddef>
#include <utility>

#include "runtime/json/json_writer.hpp"
#include "runtime/json/raw_scan.hpp"
#include "runtime/request/body.hpp"
#include "runtime/request/query.hpp"

namespace tamsel {

namespace {

// A string literal's text.
std::string StringText(std::string_view literal) {
  Result<json::value> v = ParseJSON(literal);
  if (v.ok() && v->is_string()) return std::string(v->get_string());
  return std::string();
}

std::optional<QueryValues> JSONFields(std::string_view body) {
  Result<json::value> doc = ParseJSON(body);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  QueryValues out;
  // The members exactly as written, so that a member's JSON text is the
  // client's own (1.50 stays 1.50).
  for (const RawJSONMember& m : RawJSONMembers(body)) {
    // A repeated member: the last one counts, as in the decoded object.
    std::string value = !m.value.empty() && m.value.front() == '"' ? StringText(m.value)
                                                                    : std::string(m.value);
    out[StringText(m.key)] = {std::move(value)};
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

// The query as form text, names in byte order.
std::string EncodeForm(const QueryValues& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    const std::string key = QueryEscape(name);
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

// The query as a JSON object of each name's first value.
std::string EncodeJSONFirstValues(const QueryValues& query) {
  json::object obj;
  for (const auto& [name, values] : query) {
    obj[name] = values.empty() ? json::string() : json::string(values.front());
  }
  std::string out;
  // Texts and objects of texts always encode.
  (void)AppendJSON(out, obj);
  return out;
}

}  // namespace

std::optional<QueryValues> bodyFields(std::string_view contentType, std::string_view body) {
  if (EncodingForMediaType(contentType) == "json" || looksLikeJSON(body)) return JSONFields(body);
  return parseFormValues(body);
}

AliasArgs aliasArguments(const Request& req, std::string_view body,
                         const std::vector<std::string>& accepted) {
  AliasArgs out{ParseQuery(req.rawQuery), std::string(body), req.headers};
  if (!body.empty()) {
    std::optional<QueryValues> fields = bodyFields(out.headers.Get("Content-Type"), body);
    if (!fields) return out;
    for (auto& [name, values] : *fields) {
      std::vector<std::string>& slot = out.query[name];
      if (slot.empty()) slot = std::move(values);  // query values win
    }
    return out;
  }
  if (out.query.empty()) return out;
  if (!accepted.empty() && !acceptsEncoding(accepted, "form")) {
    out.body = EncodeJSONFirstValues(out.query);
    out.headers.Set("Content-Type", "application/json");
  } else {
    out.body = EncodeForm(out.query);
    out.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  return out;
}

}  // namespace tamsel
