// Where the process's settings come from: the environment, or a test's own
// lookup in its place.
#pragma once

#include <functional>
#include <string>

namespace tamsel {

// Where the process's settings come from; tests pass their own.
using EnvLookup = std::function<std::string(const char* name)>;
// Reads the process environment (an unset variable reads as empty).
std::string ProcessEnv(const char* name);

}  // namespace tamsel
