// Cursor decoding: any text either names a key or is refused; a key turned
// into a cursor decodes back to itself; and a page of a sorted listing after
// any cursor is a contiguous run of the listing that ends where its next
// cursor says.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "runtime/world/cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> asKey = tamsel::decodeCursor(tamsel::encodeCursor(text));
  FUZZ_CHECK(asKey && *asKey == text);

  const std::optional<std::string> key = tamsel::decodeCursor(text);
  if (key) {
    const std::optional<std::string> again = tamsel::decodeCursor(tamsel::encodeCursor(*key));
    FUZZ_CHECK(again && *again == *key);
  }

  static const std::vector<std::string> items = {"", "a", "adr_1", "adr_2", "b", "psc_9", "\xff"};
  for (int64_t limit : {int64_t{0}, int64_t{1}, int64_t{3}, INT64_MAX}) {
    tamsel::PageResult<std::string> page =
        tamsel::Page(items, [](const std::string& s) -> const std::string& { return s; }, limit, text);
    FUZZ_CHECK(page.ok == (text.empty() || key.has_value()));
    if (!page.ok) {
      FUZZ_CHECK(page.items.empty() && page.next.empty());
      continue;
    }
    for (const std::string& item : page.items) FUZZ_CHECK(!key || item > *key);
    if (!page.next.empty()) {
      const std::optional<std::string> next = tamsel::decodeCursor(page.next);
      FUZZ_CHECK(next && !page.items.empty() && *next == page.items.back());
    }
  }
  return 0;
}
