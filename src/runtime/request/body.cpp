/*
 * Turns a raw request body into at most one JSON object and an outcome code. RouteBodyFor picks a
 * route's settings; DecodeBody applies the rules it is given and chooses strict JSON, form text or
 * sniffing. Form text is split and unescaped by parseFormPairs; parseForm then groups the values
 * by name, nests them through formKeySegments and setFormPath, and has normalizeFormArrays turn
 * index-keyed objects into lists. Helpers report failure as nullopt, and DecodeBody sets an
 * outcome other than BodyDecoded just for strict JSON and a refused Content-Type.
 */
#include "runtime/request/body.hpp"

#include <algorithm>
#include <cstddef>
#include <unordered_map>

#include "runtime/base/text.hpp"
#include "runtime/json/raw_scan.hpp"
#include "runtime/request/query.hpp"
#include "runtime/twin_spec.hpp"

namespace tamsel {

namespace {

constexpr std::string_view kFormMediaType = "application/x-www-form-urlencoded";

// The name as an index below `count`: optional sign, then decimal digits.
std::optional<std::size_t> FormIndex(std::string_view name, std::size_t count) {
  bool negative = false;
  if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
    negative = name.front() == '-';
    name.remove_prefix(1);
  }
  if (name.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past the count the name can only be rejected; stop growing so a long
    // run of digits cannot overflow.
    if (n < count) n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (negative && n != 0) return std::nullopt;  // "-0" is index 0
  // Also catches numbers whose growth stopped early: with count 3, "125" stops at 12 and is
  // rejected here. "01" gives 1, the same index as "1".
  if (n >= count) return std::nullopt;
  return n;
}

// Decodes a whole document that must be a JSON object.
std::optional<json::object> JSONObject(std::string_view text) {
  Result<json::value> v = ParseJSON(text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

// The body object of a normalised form: lists are not body objects.
std::optional<json::object> AsBodyObject(json::value v) {
  if (!v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

std::string EncodingForMediaType(std::string_view contentType) {
  const std::string type = ToLowerASCII(TrimASCIISpace(contentType.substr(0, contentType.find(';'))));
  if (type == "application/json") return "json";
  if (type == kFormMediaType) return "form";
  return "";
}

bool looksLikeJSON(std::string_view bytes) {
  for (char c : bytes) {
    if (IsJSONSpace(c)) continue;
    return c == '{' || c == '[';
  }
  return false;
}

bool acceptsEncoding(const std::vector<std::string>& list, std::string_view label) {
  return std::find(list.begin(), list.end(), label) != list.end();
}

std::optional<std::vector<FormPair>> parseFormPairs(std::string_view body) {
  if (body.find(';') != std::string_view::npos) return std::nullopt;
  std::vector<FormPair> pairs;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::optional<std::string> name = QueryUnescape(pair.substr(0, eq));
    // A pair without "=" is a name with an empty value: "a&b=1" gives ("a", "") and ("b", "1").
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

std::optional<QueryValues> parseFormValues(std::string_view body) {
  std::optional<std::vector<FormPair>> pairs = parseFormPairs(body);
  if (!pairs) return std::nullopt;
  QueryValues out;
  for (auto& [name, value] : *pairs) out[std::move(name)].push_back(std::move(value));
  return out;
}

std::vector<std::string> formKeySegments(std::string_view name) {
  const std::size_t open = name.find('[');
  if (open == std::string_view::npos) return {std::string(name)};
  std::vector<std::string> segs{std::string(name.substr(0, open))};
  std::string_view rest = name.substr(open);
  // Goes on while a bracket follows directly. "a[b][c" adds b, finds no further "]" and gives a,
  // b; "a[b[c]]" closes at the first "]" and gives a, "b[c".
  while (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) break;
    segs.emplace_back(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  }
  return segs;
}

void setFormPath(json::object& obj, const std::vector<std::string>& segments, json::value value) {
  json::object* cur = &obj;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    json::value& next = (*cur)[segments[i]];
    // A missing name was just inserted as null, so a new level and an existing text both become an
    // empty object here. In "a=1&a[b]=2" the text "1" is dropped this way.
    if (!next.is_object()) next = json::object();
    cur = &next.get_object();
  }
  (*cur)[segments.back()] = std::move(value);
}

json::value normalizeFormArrays(json::value value) {
  if (!value.is_object()) return value;
  json::object& obj = value.get_object();
  for (auto& member : obj) member.value() = normalizeFormArrays(std::move(member.value()));
  if (obj.empty()) return value;
  // One slot per member: once each member has its own index below that count, no slot can still be
  // null when the list is built. Names "1" and "0" fill both slots; "0" and "2" fail because 2 is
  // not below 2.
  std::vector<json::value*> slots(obj.size(), nullptr);
  for (auto& member : obj) {
    const std::string_view name(member.key().data(), member.key().size());
    std::optional<std::size_t> n = FormIndex(name, obj.size());
    // Members are not moved out until all names have passed, so giving up here returns the object
    // whole. A taken slot means two spellings of one index, such as "1" and "01".
    if (!n || slots[*n] != nullptr) return value;
    slots[*n] = &member.value();
  }
  json::array list;
  list.reserve(slots.size());
  for (json::value* slot : slots) list.push_back(std::move(*slot));
  return list;
}

std::optional<json::object> parseForm(std::string_view body) {
  std::optional<std::vector<FormPair>> pairs = parseFormPairs(body);
  if (!pairs) return std::nullopt;

  // Names in the order of their first occurrence, each with all its values.
  // A name used both as a value and as a parent ("a=1&a[b]=2") is settled by
  // that order: the name that first appears later is set later and wins.
  std::vector<std::string> order;
  std::unordered_map<std::string, std::vector<std::string>> values;
  for (auto& [name, value] : *pairs) {
    auto [it, added] = values.try_emplace(name);
    if (added) order.push_back(name);
    it->second.push_back(std::move(value));
  }

  json::object root;
  for (const std::string& name : order) {
    std::vector<std::string>& vals = values[name];
    std::vector<std::string> segs = formKeySegments(name);
    // Each segment is one level of nesting; deeper names than a JSON document
    // may nest would make values that later recursive walks cannot bear.
    if (segs.size() > kMaxJSONDepth) return std::nullopt;
    // A plain name, or one whose last segment is named, keeps its last value: "a[b]=1&a[b]=2"
    // gives {"a":{"b":"2"}}. Values stay texts, even when they look like numbers.
    if (segs.size() == 1 || !segs.back().empty()) {
      setFormPath(root, segs, json::string(vals.back()));
      continue;
    }
    // The name ends in "[]": even a single "a[]=1" makes a list, stored under "a" once the empty
    // segment is dropped.
    json::array list;
    list.reserve(vals.size());
    for (std::string& v : vals) list.emplace_back(json::string(v));
    segs.pop_back();
    setFormPath(root, segs, std::move(list));
  }
  // A body such as "0=x&1=y" has become a list at the top level and gives nullopt; a body without
  // pairs stays an empty object.
  return AsBodyObject(normalizeFormArrays(std::move(root)));
}

std::optional<json::object> parseFormStyled(std::string_view body, std::string_view style) {
  if (style != "json_fields") return parseForm(body);
  std::optional<std::vector<FormPair>> pairs = parseFormPairs(body);
  if (!pairs) return std::nullopt;
  json::object out;
  for (auto& [name, value] : *pairs) {
    // Later pairs of a name overwrite earlier ones: the last value counts.
    if (looksLikeJSON(value)) {
      Result<json::value> decoded = ParseJSON(value);
      // Text that starts like JSON but does not parse, such as "[x", falls through and is kept as
      // text.
      if (decoded.ok()) {
        out[name] = std::move(*decoded);
        continue;
      }
    }
    out[name] = json::string(value);
  }
  return out;
}

RouteBody RouteBodyFor(const std::map<std::string, RequestEncoding, std::less<>>& routeEnc,
                       const std::vector<std::string>& accepted, std::string_view method, std::string_view templ) {
  auto it = routeEnc.find(ToUpperASCII(method) + " " + std::string(templ));
  if (it == routeEnc.end()) return RouteBody{accepted, ""};
  // A route's own entry supplies both settings, so an empty list there does not fall back to
  // `accepted`.
  return RouteBody{it->second.Accepted, it->second.FormStyle};
}

DecodedBody DecodeBody(std::string_view rawBody, std::string_view contentType, const BodyRules& rules) {
  DecodedBody out;
  // Comes before the encoding check, so an empty body is not refused whatever its Content-Type.
  if (rawBody.empty()) return out;

  // Strict JSON: the failure is the outcome.
  auto strictJSON = [&] {
    Result<json::value> v = ParseJSON(rawBody);
    if (!v.ok()) {
      out.decode = BodyInvalidJSON;
    } else if (!v->is_object()) {
      out.decode = BodyNotObject;
    } else {
      out.body = std::move(v->get_object());
    }
  };

  if (!rules.accepted.empty()) {
    std::string label;
    if (!contentType.empty()) {
      label = EncodingForMediaType(contentType);
    } else {
      // Without a Content-Type the label is a guess, and with ctSelects it must still pass the
      // list check below.
      label = acceptsEncoding(rules.accepted, "form") ? "form" : "json";
    }
    if (rules.ctSelects) {
      if (!acceptsEncoding(rules.accepted, label)) {
        out.decode = BodyUnsupported;
        return out;
      }
    } else {
      label = rules.accepted.front();
    }
    if (label == "form") {
      // Unreadable form text leaves no body object while decode stays BodyDecoded, unlike the
      // strict JSON branch.
      out.body = parseFormStyled(rawBody, rules.formStyle);
    } else {
      strictJSON();
    }
    return out;
  }
  if (rules.policy == "form") {
    out.body = parseForm(rawBody);
    return out;
  }
  if (rules.policy == "json") {
    strictJSON();
    return out;
  }

  // Sniffing: never a failure, at worst no body object.
  if (contentType.find(kFormMediaType) == std::string_view::npos && looksLikeJSON(rawBody)) {
    out.body = JSONObject(rawBody);
    return out;
  }
  out.body = parseForm(rawBody);
  // Matters for JSON sent under the form type: {"a":"x;y"} fails as form text because of the ";"
  // and is then read as JSON.
  if (!out.body) out.body = JSONObject(rawBody);
  return out;
}

}  // namespace tamsel
