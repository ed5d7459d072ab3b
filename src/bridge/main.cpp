// murl-bridge: the bridge's own program, which `murl bridge` becomes once it
// has read its words. It takes the words that follow "bridge" on murl's
// command line and reads them as murl does.

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "bridge/bridge.h"
#include "cli/bridge_command.h"
#include "cli/command_words.h"
#include "cli/tools.h"
#include "platform/interrupt.h"
#include "platform/program.h"
#include "platform/std_output.h"

int main(int argc, char** argv) {
  kiv::platform::ProgramArguments program = kiv::platform::enter_program(argc, argv);
  kiv::platform::ignore_broken_pipe_signal();
  CLI::App app{"murl bridge: carry messages to and from other machines (NATS)", "murl bridge"};
  kiv::bridge::BridgeOptions options;
  kiv::define_bridge_command(app, options);
  try {
    app.parse(program.argc(), program.argv());
  } catch (const CLI::CallForHelp& e) {
    return kiv::print_cli_exit(app, e);
  } catch (const CLI::ParseError& e) {
    return kiv::usage_error(
        "bridge", fmt::format("{} (murl bridge --help explains it)", kiv::one_line(e.what())));
  }
  kiv::servers_from_environment(options);
  kiv::platform::also_interrupt_on_termination();
  return kiv::bridge::run_bridge(options);
}
