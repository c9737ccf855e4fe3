// Request body decoding: the labels of body encodings, URL-encoded form text
// turned into nested objects and lists, and the per-route body settings.
// Ctx::BodyResult (ctx.hpp) decodes a request's body with DecodeBody, once.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/json/json.hpp"
#include "runtime/request/query.hpp"

namespace tamsel {

struct RequestEncoding;

// How a request body was decoded (Ctx::BodyResult).
enum BodyDecode : int {
  BodyDecoded = 0,      // decoded, no body, or sniffed (sniffing never fails)
  BodyInvalidJSON = 1,  // was to be JSON and is not
  BodyNotObject = 2,    // JSON whose top level is not an object
  BodyUnsupported = 3,  // the Content-Type names an encoding the route refuses
};

// The body settings of one resolved route: the encodings it accepts (empty:
// the twin's body policy decides) and its form style ("" or "json_fields").
struct RouteBody {
  std::vector<std::string> accepted;
  std::string formStyle;
};

// "json" for application/json, "form" for application/x-www-form-urlencoded,
// else "". Parameters after ";" are ignored; the type is compared without
// regard to case or surrounding white space.
std::string EncodingForMediaType(std::string_view contentType);

// The first byte other than space, tab, CR and LF is "{" or "[".
bool looksLikeJSON(std::string_view bytes);

// The list holds the label exactly.
bool acceptsEncoding(const std::vector<std::string>& list, std::string_view label);

// One decoded name=value pair of URL-encoded form text.
using FormPair = std::pair<std::string, std::string>;

// Splits URL-encoded form text into its pairs, in body order: pairs are
// separated by "&", name and value split at the first "=", "+" is a space and
// %XX escapes are decoded; empty pairs are skipped. A ";" anywhere or a
// malformed escape makes the whole text unparseable (nullopt).
std::optional<std::vector<FormPair>> parseFormPairs(std::string_view body);

// The same text as name -> values (in body order), with no bracket handling:
// what a reader of one flat parameter needs, such as the form credential.
std::optional<QueryValues> parseFormValues(std::string_view body);

// Form text as one nested object: "to[name]=x" nests, "a[]=1&a[]=2" is a
// list, objects keyed 0..n-1 become lists. nullopt when the text does not
// parse, when a name nests deeper than kMaxJSONDepth, or when the whole body
// normalises to a list.
std::optional<json::object> parseForm(std::string_view body);

// parseForm, except for the style "json_fields": flat names, each the last
// value given, decoded as JSON when it starts like JSON and is JSON.
std::optional<json::object> parseFormStyled(std::string_view body, std::string_view style);

// "a[b][c]" -> a, b, c; "a[]" -> a, ""; text after the last well-formed
// bracket pair ("a[b]x[c]" -> a, b) and an unclosed "[" are dropped.
std::vector<std::string> formKeySegments(std::string_view name);

// Walks obj along every segment but the last, creating objects and replacing
// entries that are not objects, and sets the last segment to value.
// REQUIRES: segments is not empty.
void setFormPath(json::object& obj, const std::vector<std::string>& segments, json::value value);

// Bottom-up, every non-empty object whose names are exactly the indexes
// 0..n-1 (decimal, optional sign, each once) becomes the list in index order.
json::value normalizeFormArrays(json::value value);

// The settings of a route's body: the route's accepted encodings (else the
// twin's), whether the Content-Type chooses among them, the form style, and
// the twin's body policy ("form", "json", or anything else to sniff) for a
// route that accepts no list.
struct BodyRules {
  std::vector<std::string> accepted;
  bool ctSelects = false;
  std::string formStyle;
  std::string policy;
};

// A decoded body: the object, when one was made, and how decoding went.
struct DecodedBody {
  std::optional<json::object> body;
  BodyDecode decode = BodyDecoded;
};

// Decodes a raw request body by the rules. No body: nothing, decoded.
DecodedBody DecodeBody(std::string_view rawBody, std::string_view contentType, const BodyRules& rules);

// The body settings of a resolved route: its own request encoding (looked up
// by upper-case method, one space, template), else `accepted` and no form
// style.
RouteBody RouteBodyFor(const std::map<std::string, RequestEncoding, std::less<>>& routeEnc,
                       const std::vector<std::string>& accepted, std::string_view method, std::string_view templ);

}  // namespace tamsel
