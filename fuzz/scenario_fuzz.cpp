// Scenario files, plain and gzip. The input's first byte chooses the file's
// suffix: ".json" (the rest is the scenario text) or ".json.gz" (the rest is
// the gzip file). The file is read as the scenario loader reads it: inflated
// within the size limit when gzip, then decoded; every fault is a message.
//
// This replays the loader's decoding step by step rather than calling
// parseScenarioFile, whose process-wide cache keeps every file decoded and
// would grow with every input of a fuzzing run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "runtime/scenarios/scenario_pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool gzip = in.Flag();
  const std::string_view bytes = in.Rest();

  std::string plain;
  if (gzip) {
    tamsel::Result<std::string> inflated = tamsel::inflateScenario("scenarios/fuzz.json.gz", bytes);
    if (!inflated.ok()) {
      FUZZ_CHECK(inflated.error().message().rfind("fuzz.json.gz: ", 0) == 0);
      return 0;
    }
    plain = std::move(inflated).value();
    FUZZ_CHECK(plain.size() <= tamsel::kMaxInflatedScenarioBytes);
  } else {
    plain = std::string(bytes);
  }

  tamsel::Scenario scenario;
  if (tamsel::Status err = scenario.UnmarshalJSON(plain); !err.ok()) {
    FUZZ_CHECK(!err.message().empty());
    return 0;
  }
  // A decoded scenario decodes the same way a second time.
  tamsel::Scenario again;
  FUZZ_CHECK(again.UnmarshalJSON(plain).ok());
  FUZZ_CHECK(again == scenario);
  (void)scenario.summary();
  return 0;
}
