/*
 * Maps ASCII case, quotes and trims text, and reads and writes small numeric forms, without using
 * the locale. DecodeRune is the base of the Unicode-aware part: Quote walks its input with it to
 * decide what to escape, and TrimUnicodeSpace uses it at both ends. A return of 0 from it means
 * that no valid character starts there, and each caller handles that case itself. The trim
 * functions return views into the caller's text, so that text must outlive the result.
 */
#include "runtime/base/text.hpp"

#include <charconv>

namespace tamsel {

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of 0x80 and above fall outside the range and pass through, so UTF-8 text stays intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

const char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, char32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Runes shown escaped although they are valid: C1 controls and the few
// invisible format and separator characters a reader could not see.
bool IsHidden(char32_t r) {
  return (r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF ||
         (r >= 0x200B && r <= 0x200F);
}

}  // namespace

size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  if (i >= s.size()) return 0;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t len;
  char32_t r;
  // The smallest value that needs this length; a smaller result is an overlong form, such as C0 80
  // for zero, and is refused below.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    // Since i is inside the text, 0 means invalid bytes here. Escaping just one byte and going on
    // lets a valid character right after it still be shown.
    if (n == 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          AppendHexEscape(out, 'x', r, 2);
        } else if (IsHidden(r)) {
          AppendHexEscape(out, 'u', r, 4);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  // from_chars takes no leading space or "+", and reports overflow through ec; the ptr check
  // refuses trailing text such as "12x".
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps the length, so a text shorter than the prefix compares unequal instead of
  // throwing.
  return s.substr(0, prefix.size()) == prefix;
}

std::string HexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps b >> 4 within 0 to 15; a negative char would index outside kHex.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Zero is a multiple too, but is kept out so that it reads "0 bytes". 1572864 (1.5 MiB) stays in
  // bytes.
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  for (;;) {
    char32_t c;
    const size_t n = DecodeRune(s, 0, &c);
    // Empty text also decodes to 0, which ends the loop once everything is trimmed.
    if (n == 0 || !IsUnicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  // A valid sequence starts with a lead byte, never a continuation byte, so
  // the last character is the shortest suffix that decodes whole.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
      char32_t c;
      // The suffix must decode over its full length: for U+3000 (E3 80 80), lengths 1 and 2 start
      // on a continuation byte and fail, and 3 matches. If no length matches, trimming stops.
      if (DecodeRune(s.substr(s.size() - n), 0, &c) != n) continue;
      if (IsUnicodeSpace(c)) {
        s.remove_suffix(n);
        trimmed = true;
      }
      break;
    }
  }
  return s;
}

}  // namespace tamsel
