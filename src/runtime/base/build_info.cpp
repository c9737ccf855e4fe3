/*
 * Supplies the build's identity: the product and version fallbacks, the two compiled-in texts and
 * the identity lines. identityLines applies no fallback itself, so empty names must go through
 * productOrDefault and versionOrDev first.
 */
#include "runtime/base/build_info.hpp"

#ifndef VEK_METRICS_URL
// The empty default lets this compile when the build defines no value.
#define VEK_METRICS_URL ""
#endif
#ifndef VEK_BUILD_LABEL
#define VEK_BUILD_LABEL ""
#endif

namespace tamsel {

std::string productOrDefault(std::string_view name) { return name.empty() ? "twin" : std::string(name); }

std::string versionOrDev(std::string_view version) { return version.empty() ? "dev" : std::string(version); }

std::string buildMetricsURL() { return VEK_METRICS_URL; }
std::string buildLabel() { return VEK_BUILD_LABEL; }

std::string identityLines(std::string_view product, std::string_view version, const std::string& modelHash) {
  std::string out = std::string(product) + " " + std::string(version) + "\n";
  out += "model_hash: " + modelHash + "\n";
  out += "commit: " + std::string(kBuildCommit) + "\n";
  out += "contract: " + std::to_string(kContractNumber) + "\n";
  return out;
}

}  // namespace tamsel
