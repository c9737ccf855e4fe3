// Small text helpers shared by the runtime (and, through twinapi, the model):
// ASCII case mapping, the double-quoted form used in messages (%q), UTF-8
// decoding and white-space trimming.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

std::string ToUpperASCII(std::string_view s);
std::string ToLowerASCII(std::string_view s);

// The text in double quotes with quotes, backslashes, control characters and
// bytes that are not valid UTF-8 escaped (\", \\, \n, \t, \x00, \u00ad, ...).
std::string Quote(std::string_view s);

// Joins the parts with the separator between them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

bool StartsWith(std::string_view s, std::string_view prefix);

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid, shortest-form encoding of a scalar value or i is at
// or past the end.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune);

// ASCII white space: space, tab, line feed, carriage return, vertical tab
// and form feed.
bool IsASCIISpace(char c);
// The text without ASCII white space at either end.
std::string_view TrimASCIISpace(std::string_view s);

// Unicode white space (the White_Space property): U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t c);
// The text without Unicode white space at either end; bytes that are not
// valid UTF-8 are not space.
std::string_view TrimUnicodeSpace(std::string_view s);

// A decimal integer with an optional leading '-', nothing else around it;
// nullopt when the text is not one or does not fit.
std::optional<int64_t> ParseInt64(std::string_view s);

// Lower-case hexadecimal of the bytes.
std::string HexLower(std::string_view bytes);

// A size limit in messages: "64 MiB" for a whole number of MiB, else
// "N bytes".
std::string SizeText(size_t bytes);

}  // namespace tamsel
