// Scenario packs: named worlds written as JSON files (plain, or gzip with the
// suffix .json.gz) in a directory of a file tree carried inside the program.
// Provides the Scenario and ScenarioFrame records, the decoding of one
// scenario file, and the loading of every pack of a TwinSpec into the table
// the server applies scenarios from. Decoded files are kept in a process-wide
// cache keyed by file name and content (the bytes themselves), shared by
// every server the process builds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/embedded_fs.hpp"
#include "runtime/base/result.hpp"
#include "runtime/twin_spec.hpp"

namespace tamsel {

// One timed change of a scenario's tape. Seed and Network hold the member's
// JSON exactly as written in the file: empty when the member is absent, the
// text null when it is JSON null.
struct ScenarioFrame {
  int64_t AtMs = 0;  // offset from the start of the tape's pass
  std::string Seed;
  std::string Network;

  bool operator==(const ScenarioFrame&) const = default;
};

// A named world. A value: the scenario table holds copies and nothing
// changes a loaded scenario.
struct Scenario {
  std::string Name;
  std::string Summary;
  std::string Capability;
  std::string Seed;  // raw JSON text, as for ScenarioFrame
  std::string Clock;  // RFC 3339, checked when the scenario is applied
  std::optional<int64_t> RngSeed;  // none leaves the world's current seed
  std::string Network;  // raw JSON text, as for ScenarioFrame
  std::vector<ScenarioFrame> Tape;
  bool Loop = false;
  // The raw JSON text of every top-level member outside the nine known names
  // (compared exactly); absent, not empty, when there is none.
  std::optional<std::map<std::string, std::string>> Extra;

  // Summary, or Capability when the summary is empty.
  const std::string& summary() const { return Summary.empty() ? Capability : Summary; }

  // Decodes one scenario object. Member names match the fields without
  // regard to case, an exact match preferred; a value of the wrong type for
  // its member is an error. Fields not named by the document keep their
  // values.
  Status UnmarshalJSON(std::string_view bytes);

  bool operator==(const Scenario&) const = default;
};

// The scenarios of every pack: the table, its names in ascending byte order,
// and the load error. On an error the table and the names are empty.
struct ScenarioTable {
  std::map<std::string, Scenario, std::less<>> scenarios;
  std::vector<std::string> names;
  Status err;
};

// Loads every ".json" and ".json.gz" file directly in each pack's directory
// ("." when empty), packs in order and files in name order; a later scenario
// replaces an earlier one of the same name. Sub-directories and other files
// are skipped.
ScenarioTable loadScenarioPacks(const std::vector<ScenarioPack>& packs);

// Reads and decodes the scenario file dir/name (a "." or empty dir is the
// root). A scenario without a name takes the file name less ".gz" and then
// ".json".
Result<Scenario> parseScenarioFile(const EmbeddedFS& fs, std::string_view dir, std::string_view name);

// The most a scenario file may hold once inflated: 64 MiB.
inline constexpr size_t kMaxInflatedScenarioBytes = size_t{64} << 20;

// Inflates a gzip file, every member to the end. Messages name the last
// element of `name`'s slash-separated path. Output beyond `limit` bytes is
// refused as soon as it appears ("x.json.gz: inflate: larger than 64 MiB
// once inflated"), so a small file that inflates without end cannot
// exhaust memory.
Result<std::string> inflateScenario(std::string_view name, std::string_view bytes,
                                    size_t limit = kMaxInflatedScenarioBytes);

}  // namespace tamsel
