// POST /addresses: validates an address in a fixed order, normalises it
// (upper case, country names, the reference address) and stores it.
#include <optional>
#include <string>
#include <string_view>

#include "models/vek/mail.hpp"
#include "models/vek/twin.hpp"
#include "models/vek/unicode_text.hpp"

namespace vek {
namespace {

namespace json = twinapi::json;

constexpr size_t kMaxNameBytes = 40;

json::value ivPostAddressesError(std::string_view message) {
  return ErrorEnvelope(kStatusInvalid, kCodeInvalid, message);
}

// The member's text without surrounding white space; the empty text when the
// member is absent or not a text (a number or boolean reads as empty).
std::string ivPostAddressesStr(const json::object& body, std::string_view member) {
  const json::value* v = body.if_contains(member);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(TrimUnicodeSpace(v->get_string()));
}

// The text upper-cased, or null when it is empty.
json::value ivPostAddressesUpper(std::string_view text) {
  if (text.empty()) return nullptr;
  return json::value(ToUpperUnicode(text));
}

// The stored name of an upper-cased country: the table's name for one of its
// codes, otherwise the text itself ("US" gives UNITED STATES, "USA" stays).
std::string ivPostAddressesCountryName(const std::string& country) {
  if (std::optional<std::string_view> name = CountryName(country)) return std::string(*name);
  return country;
}

// A new object of the body's metadata members, each its text or the empty
// text; empty when "metadata" is absent or not an object.
json::object ivPostAddressesMetadata(const json::object& body) {
  json::object out;
  const json::value* metadata = body.if_contains("metadata");
  if (metadata == nullptr || !metadata->is_object()) return out;
  for (const auto& member : metadata->get_object()) {
    out[member.key()] = twinapi::AsString(member.value());
  }
  return out;
}

json::value TextOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return json::value(text);
}

bool IsUSCountry(std::string_view upperCountry) {
  return upperCountry == "US" || upperCountry == "USA" || upperCountry == "UNITED STATES";
}

// The canonical line 1 of the reference address, when the address is that
// address in one of its spellings (short or long street, the suite in line 1
// or line 2, ZIP or ZIP+4).
std::optional<std::string> ReferenceLine1(std::string_view line1, std::string_view line2, std::string_view city,
                                          std::string_view state, std::string_view zip) {
  const ReferenceAddress& ref = kReferenceAddress;
  if (ToUpperUnicode(city) != ref.city || ToUpperUnicode(state) != ref.state) return std::nullopt;
  if (zip != ref.zip && zip != ref.zipPlus4) return std::nullopt;

  const std::string street(ref.shortStreet);
  const std::string suite(ref.suite);
  const std::string withSuite = street + " # " + suite;
  const std::string collapsed1 = CollapseUnicodeSpace(ToUpperUnicode(line1));
  if (collapsed1 == ref.shortStreet || collapsed1 == ref.longStreet) {
    const std::string collapsed2 = CollapseUnicodeSpace(ToUpperUnicode(line2));
    if (collapsed2.find(suite) != std::string::npos) return withSuite;
    if (collapsed2.empty()) return street;
    return street + " " + collapsed2;
  }
  for (std::string_view base : {ref.shortStreet, ref.longStreet}) {
    for (std::string_view sep : {" #", " # "}) {
      if (collapsed1 == std::string(base) + std::string(sep) + suite) return withSuite;
    }
  }
  return std::nullopt;
}

}  // namespace

void Handle_iv_op_post_addresses(twinapi::Ctx& c) {
  if (!RequireAPIKey(c, kUnauthorizedMessage)) return;

  auto reject = [&c](std::string_view message) { c.JSON(kStatusInvalid, ivPostAddressesError(message)); };

  const twinapi::BodyOutcome decoded = c.BodyResult();
  if (decoded.decode != twinapi::BodyDecoded) {
    reject("address_line1 is required");
    return;
  }
  static const json::object kNoBody;
  const json::object& body = decoded.body != nullptr ? *decoded.body : kNoBody;

  const std::string line1 = ivPostAddressesStr(body, "address_line1");
  const std::string line2 = ivPostAddressesStr(body, "address_line2");
  const std::string city = ivPostAddressesStr(body, "address_city");
  const std::string state = ivPostAddressesStr(body, "address_state");
  const std::string zip = ivPostAddressesStr(body, "address_zip");
  const std::string name = ivPostAddressesStr(body, "name");
  const std::string company = ivPostAddressesStr(body, "company");
  std::string country = ToUpperUnicode(ivPostAddressesStr(body, "address_country"));
  if (country.empty()) country = "US";
  const bool us = IsUSCountry(country);

  if (line1.empty()) return reject("address_line1 is required");
  if (us) {
    if (city.empty()) return reject("address_city is required");
    if (state.empty()) return reject("address_state is required");
    if (zip.empty()) return reject("address_zip is required");
  }
  if (name.empty() && company.empty()) return reject("either name or company is required");
  if (name.size() > kMaxNameBytes) return reject("name must be 40 characters or less");
  if (company.size() > kMaxNameBytes) return reject("company must be 40 characters or less");
  if (us) {
    if (!IsZIPCode(zip)) {
      return reject("address_zip must follow the ZIP format of 12345 or ZIP+4 format of 12345-1234");
    }
    if (!IsStateCode(state)) return reject("address_state must be a valid 2 letter state short-name");
  }

  // Every check has passed: only now is an id drawn and the clock read.
  const std::string id = NextFreeId(c, kAddressSequence, kAddressIdPrefix, kAddressRegister);
  const std::string now = FormatTimestamp(c.Now());

  json::value storedLine1 = json::value(ToUpperUnicode(line1));
  json::value storedLine2 = ivPostAddressesUpper(line2);
  json::value storedZip = json::value(ToUpperUnicode(zip));
  if (us) {
    if (std::optional<std::string> reference = ReferenceLine1(line1, line2, city, state, zip)) {
      storedLine1 = json::value(*reference);
      storedLine2 = nullptr;
      storedZip = json::value(kReferenceAddress.zipPlus4);
    }
  }

  json::object record{
      {"id", id},
      {"object", "address"},
      {"address_line1", std::move(storedLine1)},
      {"address_line2", std::move(storedLine2)},
      {"address_city", ToUpperUnicode(city)},
      {"address_state", ToUpperUnicode(state)},
      {"address_zip", std::move(storedZip)},
      {"address_country", ivPostAddressesCountryName(country)},
      {"name", ivPostAddressesUpper(name)},
      {"company", ivPostAddressesUpper(company)},
      {"phone", TextOrNull(ivPostAddressesStr(body, "phone"))},
      {"email", TextOrNull(ivPostAddressesStr(body, "email"))},
      {"description", TextOrNull(ivPostAddressesStr(body, "description"))},
      {"metadata", ivPostAddressesMetadata(body)},
      {"date_created", now},
      {"date_modified", now},
      {"recipient_moved", us ? json::value(false) : json::value(nullptr)},
  };
  // The reply is the stored record itself.
  const twinapi::Record stored = twinapi::MakeRecord(std::move(record));
  c.Store->Put(kAddressRegister, id, stored);
  c.JSONWithHeaders(200, *stored, RateLimitHeaders());
}

}  // namespace vek
