#include "models/vek/unicode_text.hpp"

#include <locale.h>
#include <wctype.h>

#include "runtime/twinapi.hpp"

namespace vek {
namespace {

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// glibc's C.UTF-8 locale carries the Unicode case tables. It is opened once
// and kept for the life of the process; a missing locale is logged once.
locale_t CaseLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == nullptr) {
      twinapi::Log("vek: the C.UTF-8 locale is missing; letter case is mapped for ASCII letters only");
    }
    return l;
  }();
  return loc;
}

// A case-mapped code point must stay a scalar value that UTF-8 can carry.
char32_t Checked(wint_t mapped, char32_t original) {
  const auto c = static_cast<char32_t>(mapped);
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return original;
  return c;
}

char32_t UpperOf(char32_t c) {
  if (locale_t loc = CaseLocale()) return Checked(towupper_l(static_cast<wint_t>(c), loc), c);
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

char32_t LowerOf(char32_t c) {
  if (locale_t loc = CaseLocale()) return Checked(towlower_l(static_cast<wint_t>(c), loc), c);
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// One representative of the code point's simple case-folding class: the
// lower case of its upper case joins every member of a class ("ſ", "s",
// "S"; "ς", "σ", "Σ"). The dotted and dotless I of Turkish fold only to
// themselves outside Turkish rules, unlike their case mappings.
char32_t FoldOf(char32_t c) {
  if (c == 0x130 || c == 0x131) return c;
  return LowerOf(UpperOf(c));
}

template <class Map>
std::string MapCodePoints(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t c;
    const size_t n = twinapi::DecodeRune(s, 0, &c);
    if (n == 0) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    AppendUTF8(out, map(c));
    s.remove_prefix(n);
  }
  return out;
}

// Length of the white-space code point at the start of s, or 0.
size_t LeadingSpace(std::string_view s) {
  char32_t c;
  const size_t n = twinapi::DecodeRune(s, 0, &c);
  return n != 0 && IsUnicodeSpace(c) ? n : 0;
}

}  // namespace

bool UnicodeCaseAvailable() { return CaseLocale() != nullptr; }

std::string ToUpperUnicode(std::string_view s) { return MapCodePoints(s, UpperOf); }

std::string ToLowerUnicode(std::string_view s) { return MapCodePoints(s, LowerOf); }

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    char32_t ca;
    char32_t cb;
    const size_t na = twinapi::DecodeRune(a, 0, &ca);
    const size_t nb = twinapi::DecodeRune(b, 0, &cb);
    if (na == 0 || nb == 0) {
      // Invalid bytes match only the same invalid byte.
      if (na != nb || a.front() != b.front()) return false;
      a.remove_prefix(1);
      b.remove_prefix(1);
      continue;
    }
    if (ca != cb && FoldOf(ca) != FoldOf(cb)) return false;
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

std::string CollapseUnicodeSpace(std::string_view s) {
  s = TrimUnicodeSpace(s);
  std::string out;
  out.reserve(s.size());
  bool inSpace = false;
  while (!s.empty()) {
    if (size_t n = LeadingSpace(s)) {
      if (!inSpace) out += ' ';
      inSpace = true;
      s.remove_prefix(n);
      continue;
    }
    inSpace = false;
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

}  // namespace vek
