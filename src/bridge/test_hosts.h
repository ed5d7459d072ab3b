#pragma once

// Hosts of their own on this machine, for the bridge's tests and benchmark:
// a network namespace for the NATS servers, with a Linux bridge in it, and
// one namespace for each home, linked to that bridge by a veth pair. The
// addresses are of the benchmarking range (198.18.0.0/24) and exist only in
// these namespaces: no packet leaves them. They can be made only by a
// process that may make namespaces (root, with iproute2's ip); elsewhere
// make() gives none, and the callers run everything on the loopback.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/process.h"

namespace kiv::testing {

class NamespaceHosts {
 public:
  /// The servers' namespace and `homes` homes' ones, or none where they
  /// cannot be made (then nothing of them is left behind).
  static std::unique_ptr<NamespaceHosts> make(int homes) {
    const auto ip = installed("ip");
    if (!ip) return nullptr;
    std::unique_ptr<NamespaceHosts> hosts(new NamespaceHosts(*ip));
    const std::string hub = hosts->servers_ns();
    bool ok = hosts->add_namespace(hub) && hosts->run({"-n", hub, "link", "set", "lo", "up"}) &&
              hosts->run({"-n", hub, "link", "add", "kivbr", "type", "bridge"}) &&
              hosts->run({"-n", hub, "addr", "add", std::string(kServerAddress) + "/24", "dev",
                          "kivbr"}) &&
              hosts->run({"-n", hub, "link", "set", "kivbr", "up"});
    for (int h = 0; ok && h < homes; ++h) {
      const std::string ns = hosts->home_ns(h);
      const std::string port = "h" + std::to_string(h);
      ok = hosts->add_namespace(ns) &&
           hosts->run({"-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                       "netns", ns}) &&
           hosts->run({"-n", hub, "link", "set", port, "master", "kivbr"}) &&
           hosts->run({"-n", hub, "link", "set", port, "up"}) &&
           hosts->run({"-n", ns, "addr", "add", home_address(h) + "/24", "dev", "eth0"}) &&
           hosts->run({"-n", ns, "link", "set", "eth0", "up"}) &&
           hosts->run({"-n", ns, "link", "set", "lo", "up"});
    }
    if (!ok) return nullptr;
    return hosts;
  }
  ~NamespaceHosts() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) (void)run({"netns", "del", *it});
  }
  NamespaceHosts(const NamespaceHosts&) = delete;
  NamespaceHosts& operator=(const NamespaceHosts&) = delete;

  /// Where the servers listen, in their namespace.
  static constexpr const char* kServerAddress = "198.18.0.1";
  static std::string home_address(int h) { return "198.18.0." + std::to_string(10 + h); }
  std::string servers_ns() const { return prefix_ + "-s"; }
  std::string home_ns(int h) const { return prefix_ + "-h" + std::to_string(h); }

  /// The program and arguments that run what follows them in `ns`.
  std::vector<std::string> launcher(const std::string& ns) const {
    return {ip_.string(), "netns", "exec", ns};
  }
  /// `options` run in the namespace `ns`.
  platform::ChildOptions in(const std::string& ns, platform::ChildOptions options) const {
    std::vector<std::string> args = launcher(ns);
    args.erase(args.begin());
    args.push_back(options.program.string());
    args.insert(args.end(), options.args.begin(), options.args.end());
    options.program = ip_;
    options.args = std::move(args);
    return options;
  }

  /// The first of the usual places that holds the program `name`.
  static std::optional<std::filesystem::path> installed(const char* name) {
    for (const std::filesystem::path dir :
         {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"}) {
      if (std::filesystem::exists(dir / name)) return dir / name;
    }
    return std::nullopt;
  }

 private:
  explicit NamespaceHosts(std::filesystem::path ip)
      : ip_(std::move(ip)), prefix_("kivhosts" + std::to_string(platform::current_pid())) {}
  bool add_namespace(const std::string& ns) {
    if (!run({"netns", "add", ns})) return false;
    made_.push_back(ns);
    return true;
  }
  bool run(std::vector<std::string> args) const {
    platform::ChildOptions options;
    options.program = ip_;
    options.args = std::move(args);
    auto child = platform::ChildProcess::start(options);
    return child && child->wait_for(std::chrono::seconds(30)) == 0;
  }
  std::filesystem::path ip_;
  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace kiv::testing
