// The process after assembly, as free functions over a Server: the command
// line, the one-shot answers (--version, --health, --list-scenarios), the
// boot of the world, the banner, and serving until a signal.
#pragma once

#include <string>
#include <vector>

#include "runtime/base/result.hpp"

namespace tamsel {

class Server;

// Checks the aliases, reads the command line (`args`: the arguments after
// the program name) and either answers a one-shot question or boots the
// world, listens on `addr` (unless --addr names another) and serves.
Status Run(Server& server, const std::string& addr, const std::vector<std::string>& args);

// Boots the world as Run does before it listens: reads the scenario, seed
// and network choices of `args` and the environment, then applies them with
// the seed hook quiet. For tests and embedders.
Status Boot(Server& server, const std::vector<std::string>& args);

}  // namespace tamsel
