// Cursor pagination. A listing hands out its items a page at a time with an
// opaque cursor for the next page: the sort key of the page's last item in
// base64url without padding, ".", and the key's 32-bit FNV-1a checksum as
// eight lower-case hex digits (the key "abc" gives "YWJj.1a47e90b"). The
// server keeps nothing per listing, and a cursor stays usable as the world
// changes: the next page simply starts after its key.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// The key's 32-bit FNV-1a checksum as eight lower-case hex digits.
std::string cursorSum(std::string_view key);

std::string encodeCursor(std::string_view key);

// The key a cursor carries; nullopt when there is no ".", the part before the
// last "." is not base64url without padding, or the part after it is not the
// key's checksum exactly (upper-case digits do not match).
std::optional<std::string> decodeCursor(std::string_view cursor);

template <class T>
struct PageResult {
  std::vector<T> items;  // a contiguous run of the listed items
  std::string next;      // the cursor for the next page; empty when none follows
  bool ok = true;        // false only for an unusable cursor, with no items
};

// One page of `items`, which are sorted ascending (by bytes) by key(item).
// The page starts after the item keys equal to or below the cursor's key (at
// the start when `after` is empty); a cursor past every item gives an empty
// page. A limit below 1 takes everything that is left. There is a next
// cursor only when items remain beyond the page.
template <class T, class KeyFn>
PageResult<T> Page(const std::vector<T>& items, KeyFn&& key, int64_t limit, std::string_view after) {
  PageResult<T> out;
  auto start = items.begin();
  if (!after.empty()) {
    std::optional<std::string> afterKey = decodeCursor(after);
    if (!afterKey) {
      out.ok = false;
      return out;
    }
    // Binary search: the key function runs once per probe.
    start = std::partition_point(items.begin(), items.end(), [&](const T& item) {
      return std::string_view(key(item)) <= std::string_view(*afterKey);
    });
  }
  const auto rest = static_cast<uint64_t>(items.end() - start);
  if (limit < 1 || static_cast<uint64_t>(limit) >= rest) {
    out.items.assign(start, items.end());
    return out;
  }
  out.items.assign(start, start + static_cast<std::ptrdiff_t>(limit));
  out.next = encodeCursor(std::string_view(key(out.items.back())));
  return out;
}

}  // namespace tamsel
