#include "runtime/world/cursor.hpp"

#include <boost/beast/core/detail/base64.hpp>

#include <cstdio>

namespace tamsel {

namespace {

namespace b64 = boost::beast::detail::base64;

bool IsURLAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Base64url without padding (RFC 4648, section 5), by way of the standard
// alphabet's codec: the two alphabets differ only in "+/" against "-_".
std::string EncodeBase64URL(std::string_view bytes) {
  std::string out(b64::encoded_size(bytes.size()), '\0');
  out.resize(b64::encode(out.data(), bytes.data(), bytes.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // Four characters carry three bytes; a lone character left over carries
  // none, so no encoding ends that way.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std64(text);
  for (char& c : std64) {
    if (!IsURLAlphabet(c)) return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The codec decodes a short final group as unpadded; room for it too.
  std::string out(std64.size() / 4 * 3 + 2, '\0');
  const auto [written, read] = b64::decode(out.data(), std64.data(), std64.size());
  if (read != std64.size()) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

std::string cursorSum(std::string_view key) {
  uint32_t h = 0x811C9DC5u;  // offset basis
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;  // FNV prime
  }
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(h));
  return std::string(buf, 8);
}

std::string encodeCursor(std::string_view key) { return EncodeBase64URL(key) + "." + cursorSum(key); }

std::optional<std::string> decodeCursor(std::string_view cursor) {
  // The encoded half never holds a ".", so the last one separates the halves.
  const size_t dot = cursor.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::optional<std::string> key = DecodeBase64URL(cursor.substr(0, dot));
  if (!key || cursor.substr(dot + 1) != cursorSum(*key)) return std::nullopt;
  return key;
}

}  // namespace tamsel
