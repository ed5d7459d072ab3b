#pragma once

// The bridge: the long-running process of one user on one machine that
// carries messages between this machine's agents and those of other
// machines, through a NATS JetStream realm. Messages to "<id>@<host>" wait
// in the spool of the bridge's identity until the stream holds them; a
// message for one of this machine's agents is acknowledged to the stream
// only once the ordinary delivery has printed or stored it.

#include <string>

#include "bridge/bridge_options.h"

namespace kiv::bridge {

/// The subject on which the machine `host` receives its messages.
std::string host_subject(const std::string& host);

/// Whether `url` names a server on this machine's loopback interface.
bool is_loopback_url(const std::string& url);
/// Whether `url` carries a user (and password) or a token.
bool url_has_credentials(const std::string& url);

/// `url` as status lines show it: without the password (or token) it may
/// carry, which is the server's secret.
std::string url_for_display(const std::string& url);

/// Why these options cannot start a bridge (empty when they can): no host
/// name, no server, or a server off this machine to which the bridge would
/// connect without proving who it is.
std::string bridge_options_problem(const BridgeOptions& options);

/// Runs the bridge until it is asked to stop (Ctrl-C or a termination
/// request, `murl stop @bridge`, or `exit_after_secs`). Returns the exit
/// code: 0 when stopped, 1 when another bridge runs, 64 for options that
/// cannot start one, 70 when its files cannot be kept.
int run_bridge(const BridgeOptions& options);

}  // namespace kiv::bridge
