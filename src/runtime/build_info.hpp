// Build constants, fixed when the program is built.
#pragma once

#include <string>

namespace tamsel {

extern const char kBuildCommit[];  // 40 hex digits; zeros outside a git checkout

inline constexpr int kContractNumber = 9;

// The product name, or "twin" when the build gave none.
std::string buildProduct();
// The build version, or "dev" when the build gave none.
std::string buildVersionOrDev();
// The world that boots and that a reset returns to.
std::string canonicalWorld();
// The metrics endpoint compiled in (may be empty) and the build label.
std::string buildMetricsURL();
std::string buildLabel();

// The four identity lines of --version, each ending with a line feed.
std::string identityLines(const std::string& modelHash);

}  // namespace tamsel
