// Helpers shared by the fuzz targets: a reader that splits one fuzz input
// into the choices and texts a target needs, and a check that stops the
// run loudly when a property of the code under test does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

// Takes choices from the front of the input and texts up to a separator;
// once the input runs out, every choice is 0 and every text empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte as a choice among n (n > 0).
  size_t Choose(size_t n) {
    if (rest_.empty()) return 0;
    const auto b = static_cast<unsigned char>(rest_.front());
    rest_.remove_prefix(1);
    return b % n;
  }
  bool Flag() { return Choose(2) == 1; }

  // The text up to the next `sep` (dropped), or everything left.
  std::string_view Until(char sep) {
    const size_t at = rest_.find(sep);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }

  std::string_view Rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace fuzz

// A property that must hold for every input; a failure ends the run the way
// a sanitizer report does, so libFuzzer keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
