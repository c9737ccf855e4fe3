// A scanner over raw JSON text, for readers that need a member's bytes as
// written (the JSON reader keeps no source text: 1.50 would come back as 1.5).
//
// The scanner finds where things end; it never checks grammar. Give it text
// the reader has already accepted (ParseJSON): on such text every function
// below is exact. On other text it stays inside the text and returns
// something, but what it returns is unspecified.
//
// Positions are byte offsets into the text; an end is one past the last byte.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tamsel {

// JSON white space: space, tab, carriage return, line feed.
constexpr bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first position at or after i that is not JSON white space (or the end).
std::size_t SkipJSONSpace(std::string_view text, std::size_t i);

// Just past the string literal whose opening quote is at text[i]; the end of
// the text when the literal is not closed.
std::size_t JSONStringEnd(std::string_view text, std::size_t i);

// Just past the value that starts at text[i]: a string, an object or array
// (to its matching bracket), or a number or literal (to the next ',', '}',
// ']' or white space). The end of the text when i is at or past it.
std::size_t JSONValueEnd(std::string_view text, std::size_t i);

struct RawJSONMember {
  std::string_view key;    // the key's string literal, quotes included
  std::string_view value;  // the value's JSON text as written
};

// The top-level members of the object that opens the text (white space may
// lead), in document order, repeated keys kept.
std::vector<RawJSONMember> RawJSONMembers(std::string_view object);

// The top-level elements of the array that opens the text (white space may
// lead), in order, as written.
std::vector<std::string_view> RawJSONElements(std::string_view array);

}  // namespace tamsel
