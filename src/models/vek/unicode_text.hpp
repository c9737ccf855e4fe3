// Unicode-aware text operations of the mail model: upper- and lower-casing by
// simple case mapping (one code point to one code point, so "é" becomes "É"
// and "ß" stays "ß"), comparison by simple case folding, and trimming and
// collapsing of Unicode white space.
//
// Texts are UTF-8. Bytes that do not form valid UTF-8 are passed through
// unchanged and compare only with themselves. Case mapping is glibc's, from
// the C.UTF-8 locale's full Unicode tables; white space is the Unicode
// White_Space property.
#pragma once

#include <string>
#include <string_view>

#include "runtime/twinapi.hpp"

namespace vek {

// Whether the Unicode case tables could be loaded. When they cannot (a system
// without the C.UTF-8 locale), case mapping covers ASCII letters only.
bool UnicodeCaseAvailable();

// The Unicode White_Space property, and a text without it at either end:
// the runtime's.
using twinapi::IsUnicodeSpace;
using twinapi::TrimUnicodeSpace;

// Each code point mapped to its simple upper-case (lower-case) form.
std::string ToUpperUnicode(std::string_view s);
std::string ToLowerUnicode(std::string_view s);

// Whether the texts are equal under Unicode simple case folding ("ADR_1F"
// equals "adr_1f", "Σ" equals "ς", "K" (Kelvin) equals "k").
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// The trimmed text with every inner run of Unicode white space replaced by
// one ASCII space.
std::string CollapseUnicodeSpace(std::string_view s);

}  // namespace vek
