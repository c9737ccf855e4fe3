// The mail model's shared definitions: identifiers, time stamps, the error
// envelope, the unauthenticated answers, the country table and the patterns.
#include "models/vek/mail.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "models/vek/mail_twin_fixture.hpp"
#include "models/vek/unicode_text.hpp"
#include "runtime/base/timefmt.hpp"
#include "runtime/json/json.hpp"

namespace vek {
namespace {

namespace json = tamsel::json;

// Dereferences the parse result unchecked, so pass it only literals that are well-formed RFC 3339.
tamsel::Instant At(const char* text) { return *tamsel::ParseRFC3339(text); }

TEST(MailIds, PrefixAndSixteenLowerCaseHexDigits) {
  EXPECT_EQ(FormatId(kAddressIdPrefix, 1), "adr_0000000000000001");
  EXPECT_EQ(FormatId(kPostcardIdPrefix, 0x2005), "psc_0000000000002005");
  EXPECT_EQ(FormatId(kAddressIdPrefix, 0xABCDEF), "adr_0000000000abcdef");
  // The largest signed 64-bit number fills all sixteen digits by itself, so no id made from a
  // positive number can outgrow the width.
  EXPECT_EQ(FormatId(kAddressIdPrefix, INT64_MAX), "adr_7fffffffffffffff");
}

TEST(MailTimestamps, ThreeFractionalDigitsTruncatedInUTC) {
  EXPECT_EQ(FormatTimestamp(At("2026-02-01T00:00:00Z")), "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(FormatTimestamp(At("2026-02-01T00:00:00.001Z")), "2026-02-01T00:00:00.001Z");
  // Rounding would carry this one through the second, the minute and the day to
  // 2026-02-02T00:00:00.000Z, so it tells truncation from rounding.
  EXPECT_EQ(FormatTimestamp(At("2026-02-01T23:59:59.999999999Z")), "2026-02-01T23:59:59.999Z");
  // 01:30 at +02:00 is 23:30 UTC on the day before, so the date changes with the hour, and .12 is
  // padded to .120.
  EXPECT_EQ(FormatTimestamp(At("2026-02-01T01:30:00.12+02:00")), "2026-01-31T23:30:00.120Z");
  EXPECT_EQ(FormatDate(At("2026-01-31T23:59:59.999Z")), "2026-01-31");
}

TEST(MailErrors, EnvelopeCarriesCodeMessageAndStatus) {
  // Comparing the serialized text pins the order of the members as well as their values.
  EXPECT_EQ(json::serialize(ErrorEnvelope(404, kCodeNotFound, "address not found")),
            R"({"error":{"code":"not_found","message":"address not found","status_code":404}})");
  EXPECT_EQ(UnauthorizedSignUpMessage(),
            "Your API key is not valid. Please sign up on vekmail.test to get a valid api key.");
}

TEST(MailCountries, ThirtyNineDistinctCodesWithUpperCaseNames) {
  std::set<std::string_view> codes;
  for (const Country& c : kCountries) {
    codes.insert(c.code);
    EXPECT_EQ(c.code.size(), 2u);
    EXPECT_EQ(ToUpperUnicode(c.name), c.name);
  }
  // The set folds repeated codes together, so this counts distinct codes and not rows of the
  // table.
  EXPECT_EQ(codes.size(), 39u);
  EXPECT_EQ(CountryName("US"), "UNITED STATES");
  EXPECT_EQ(CountryName("CZ"), "CZECHIA");
  EXPECT_EQ(CountryName("AE"), "UNITED ARAB EMIRATES");
  EXPECT_EQ(CountryName("us"), std::nullopt);  // callers upper-case first
  EXPECT_EQ(CountryName("USA"), std::nullopt);
}

TEST(MailPatterns, ZIPAndState) {
  for (const char* zip : {"12345", "12345-6789", "00000"}) EXPECT_TRUE(IsZIPCode(zip)) << zip;
  // The full-width digits are digits to a reader but several bytes each in UTF-8; only ASCII
  // digits match.
  for (const char* zip : {"", "1234", "123456", "12345-678", "12345-67890", "12345 6789", "1234a", "１２３４５",
                          "12345-", "-1234"}) {
    EXPECT_FALSE(IsZIPCode(zip)) << zip;
  }
  for (const char* state : {"CA", "ca", "Or"}) EXPECT_TRUE(IsStateCode(state)) << state;
  // "É" is one letter but two bytes in UTF-8, so a test of the byte length alone would let it
  // through. The blank in " C" is not trimmed away.
  for (const char* state : {"", "C", "C1", "CAL", "É", " C"}) EXPECT_FALSE(IsStateCode(state)) << state;
}

using MailRoutes = testing::MailTwin;

// Only the listing answers with the sign-up message; the single-address routes and the create
// share the shorter one.
TEST_F(MailRoutes, UnauthenticatedRequestsGetTheirRoutesMessage) {
  const std::string signUp = "401 unauthorized: " + UnauthorizedSignUpMessage();
  const std::string notAuthorized = "401 unauthorized: The request isn't authorized.";
  EXPECT_EQ(testing::ErrorOf(Anonymous("GET", "/addresses")), signUp);
  EXPECT_EQ(testing::ErrorOf(Anonymous("GET", "/addresses/adr_0000000000001001")), notAuthorized);
  EXPECT_EQ(testing::ErrorOf(Anonymous("POST", "/addresses")), notAuthorized);
  EXPECT_EQ(testing::ErrorOf(Anonymous("DELETE", "/addresses/adr_0000000000001001")), notAuthorized);

  // Only a non-empty user name in a well-formed Basic header counts.
  auto with = [&](const char* auth) {
    return tamsel::testing::Serve(*twin_, "GET", "/addresses/adr_0000000000001001", "", {{"Authorization", auth}});
  };
  EXPECT_EQ(with("Basic OnNlY3JldA==").status, 401);  // ":secret", an empty user
  EXPECT_EQ(with("Basic dGVzdF9rZXk").status, 401);   // no padding
  EXPECT_EQ(with("Bearer test_key").status, 401);
  // The scheme name matches in lower case too, and the user name alone decides.
  EXPECT_EQ(with("basic dGVzdF9rZXk6c2VjcmV0").status, 200);  // any password
  // Reads the store directly, to show that the anonymous DELETE above was turned away before it
  // touched the record.
  EXPECT_TRUE(Stored("adr_0000000000001001") != nullptr);  // nothing was deleted
}

}  // namespace
}  // namespace vek
