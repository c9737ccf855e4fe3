/*
 * Turns macros set by the build into strings the program can report. A macro the build leaves
 * undefined becomes empty, so the code still compiles; product and version then get a fallback
 * word, while the other values are returned empty.
 */
#include "runtime/build_info.hpp"

#ifndef VEK_PRODUCT_NAME
#define VEK_PRODUCT_NAME ""
#endif
#ifndef VEK_BUILD_VERSION
#define VEK_BUILD_VERSION ""
#endif
#ifndef VEK_CANONICAL_WORLD
#define VEK_CANONICAL_WORLD ""
#endif
#ifndef VEK_METRICS_URL
#define VEK_METRICS_URL ""
#endif
#ifndef VEK_BUILD_LABEL
#define VEK_BUILD_LABEL ""
#endif

namespace tamsel {

std::string buildProduct() {
  std::string name = VEK_PRODUCT_NAME;
  // Testing the value rather than the macro also covers a build that defines it as empty.
  return name.empty() ? "twin" : name;
}

std::string buildVersionOrDev() {
  std::string version = VEK_BUILD_VERSION;
  return version.empty() ? "dev" : version;
}

std::string canonicalWorld() { return VEK_CANONICAL_WORLD; }
std::string buildMetricsURL() { return VEK_METRICS_URL; }
std::string buildLabel() { return VEK_BUILD_LABEL; }

std::string identityLines(const std::string& modelHash) {
  std::string out = buildProduct() + " " + buildVersionOrDev() + "\n";
  out += "model_hash: " + modelHash + "\n";
  out += "commit: " + std::string(kBuildCommit) + "\n";
  out += "contract: " + std::to_string(kContractNumber) + "\n";
  return out;
}

}  // namespace tamsel
