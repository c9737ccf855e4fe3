// The JSON reader and writer: any bytes written as a string literal read back
// as a string; any bytes either parse or are refused with a
// message; whatever parses can be written in both key orders, with and
// without HTML escaping, or is refused; and what the writer produces reads
// back to a value that writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "runtime/json/json.hpp"
#include "runtime/json/json_writer.hpp"

namespace {

void RoundTrip(const tamsel::json::value& v, const tamsel::JSONWriteOptions& opts) {
  std::string first;
  if (tamsel::Status err = tamsel::AppendJSON(first, v, opts); !err.ok()) {
    FUZZ_CHECK(!err.message().empty());
    return;
  }
  tamsel::Result<tamsel::json::value> again = tamsel::ParseJSON(first);
  if (!again.ok()) {
    std::fprintf(stderr, "written text does not read back: %s\n", again.error().message().c_str());
    FUZZ_CHECK(again.ok());
  }
  std::string second;
  FUZZ_CHECK(tamsel::AppendJSON(second, *again, opts).ok());
  FUZZ_CHECK(first == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Any bytes at all written as a string literal read back as a string.
  for (bool escapeHTML : {false, true}) {
    std::string quoted;
    tamsel::AppendJSONString(quoted, text, escapeHTML);
    tamsel::Result<tamsel::json::value> back = tamsel::ParseJSON(quoted);
    FUZZ_CHECK(back.ok() && back->is_string());
  }
  tamsel::Result<tamsel::json::value> v = tamsel::ParseJSON(text);
  if (!v.ok()) {
    FUZZ_CHECK(!v.error().message().empty());
    return 0;
  }
  for (bool sortKeys : {true, false}) {
    for (bool escapeHTML : {false, true}) RoundTrip(*v, {sortKeys, escapeHTML});
  }
  (void)tamsel::EncodeJSONLine(*v);
  if (std::optional<double> d = tamsel::NumberAsDouble(*v)) {
    std::string out;
    // Refusing a non-finite number is an answer too; only a crash matters.
    (void)tamsel::AppendJSONDouble(out, *d);
  }
  return 0;
}
