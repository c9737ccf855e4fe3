// What the demo's --help says: the runtime's options and variables, with the
// demo's own world where they name the twin's world, after a paragraph on
// what the demo serves.
#include "models/wsdemo/demo.hpp"

namespace wsdemo {

void DescribeHelp(twinapi::TwinSpec& spec) {
  spec.HelpAbout =
      "A small market streamed over WebSocket: POST /markets {\"ticker\"}, POST /orders\n"
      "{\"ticker\", \"qty\", \"client_ref\"}, POST /notes {\"key\", \"text\"} and POST /trades\n"
      "{\"ticker\", \"price\", \"qty\"} each record an event, streamed at /ws on the\n"
      "channels markets, orders (per market ticker), notes (per key, * for all) and\n"
      "trades. The server pings every 30 seconds with the payload hb;\n"
      "TAMSEL_WS_HEARTBEAT_MS sets the period in milliseconds.";
  spec.HelpRows["--scenario NAME|PATH"] =
      std::string("the world to boot instead of ") + kEmptyWorld +
      ": the name of a scenario carried in the program, or a scenario file (.json, or gzip-compressed .json.gz; "
      "any value with a / or one of those suffixes is a path). It becomes the baseline: the boot lines, "
      "--list-scenarios, the version report and resets all name it";
}

}  // namespace wsdemo
