// The bridge where the NATS client library is not at hand (the Windows
// build): the command says so, and nothing else of the bridge is built.

#include <fmt/format.h>

#include "bridge/bridge.h"
#include "common/exit_codes.h"
#include "murl/console.h"

namespace kiv::bridge {

int run_bridge(const BridgeOptions&) {
  print_error(
      "murl bridge: this build of murl has no bridge; a bridge runs on Linux for now, and "
      "agents here reach other machines through a bridge on a Linux machine of theirs\n");
  return kExitUsage;
}

bool bridge_available() { return false; }

}  // namespace kiv::bridge
