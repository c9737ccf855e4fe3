// Build constants, fixed when the program is built, and the identity the
// twin reports.
#pragma once

#include <string>
#include <string_view>

namespace tamsel {

extern const char kBuildCommit[];  // 40 hex digits; zeros outside a git checkout

inline constexpr int kContractNumber = 9;

// The product name a model gave, or "twin" when it gave none.
std::string productOrDefault(std::string_view name);
// The version a model gave, or "dev" when it gave none.
std::string versionOrDev(std::string_view version);
// The metrics endpoint compiled in (may be empty) and the build label.
std::string buildMetricsURL();
std::string buildLabel();

// The four identity lines of --version, each ending with a line feed, for
// the product and version as reported (fallbacks already applied).
std::string identityLines(std::string_view product, std::string_view version, const std::string& modelHash);

}  // namespace tamsel
