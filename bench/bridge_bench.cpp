// What the bridge to other machines costs, against a real NATS server with
// JetStream on the loopback interface (nats-server on the PATH). Homes
// stand for machines, each with its bridge and its listeners; senders are
// real `murl send` processes. Reported:
// - BM_RelayLatency: median and p99 from the start of `murl send` to the
//   EVENT line, for a message to a listener of the same home (the anchor)
//   and for one relayed to another home, and the difference;
// - BM_RelayThroughput/N: relayed messages per second printed while N
//   sender threads send 50 messages each;
// - BM_RelayScale/node_killed:K: 100 agents on 10 homes through a
//   three-node cluster, all sending to each other, one node killed midway
//   (K=1) or none (K=0): messages per second, the median and p99 latency
//   (also of the messages sent before and after the kill), and how many
//   were lost or printed twice. Where this process may make network
//   namespaces (root, with iproute2's ip), each home is a host of its own:
//   its bridge and listeners run in a namespace of their own, linked by a
//   veth pair to a Linux bridge in the servers' namespace; elsewhere every
//   program runs on this machine's loopback ("namespaces" says which).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_children.h"
#include "bridge/test_hosts.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "platform/path.h"

namespace {
using namespace bench;
using Hosts = kiv::testing::NamespaceHosts;

fs::path utf8(const std::string& text) { return kiv::platform::path_from_utf8(text); }

fs::path nats_server_program() {
  if (const auto program = Hosts::installed("nats-server")) return *program;
  throw std::runtime_error("nats-server is not installed");
}

// Where the servers run and how the bridges reach them: this machine's
// loopback, or the servers' namespace, with a login (a bridge refuses a
// server off loopback without one).
struct ServerPlace {
  const Hosts* hosts = nullptr;
  std::string address() const { return hosts ? Hosts::kServerAddress : "127.0.0.1"; }
  std::string url(int port) const {
    return "nats://" + std::string(hosts ? "bench:bench-secret@" : "") + address() + ":" +
           std::to_string(port);
  }
};

int free_port() {
  auto listener = kiv::platform::listen_loopback();
  if (!listener) throw std::runtime_error("no free port");
  const auto address = kiv::platform::local_address(*listener);
  return std::stoi(address->substr(address->rfind(':') + 1));
}

// One NATS server (a cluster node when `routes` are given).
class Node {
 public:
  Node(const fs::path& root, const std::string& name, int cluster_port = 0,
       const std::vector<int>& routes = {}, ServerPlace place = {})
      : place_(place), port_(free_port()), log_(root / utf8(name + ".log")) {
    kiv::platform::ChildOptions options;
    options.program = nats_server_program();
    options.args = {"-js",
                    "-a",
                    place.address(),
                    "-p",
                    std::to_string(port_),
                    "-sd",
                    (root / utf8("store-" + name)).string(),
                    "--server_name",
                    name};
    if (place.hosts)
      options.args.insert(options.args.end(), {"--user", "bench", "--pass", "bench-secret"});
    if (cluster_port != 0) {
      std::string list;
      for (const int route : routes) {
        list += (list.empty() ? "" : ",") + std::string("nats://") + place.address() + ":" +
                std::to_string(route);
      }
      options.args.insert(
          options.args.end(),
          {"--cluster_name", "bench", "--cluster",
           "nats://" + place.address() + ":" + std::to_string(cluster_port), "--routes", list});
    }
    options.stderr_path = log_;
    if (place.hosts) options = place.hosts->in(place.hosts->servers_ns(), std::move(options));
    auto child = kiv::platform::ChildProcess::start(options);
    if (!child) throw std::runtime_error("cannot start nats-server: " + child.error());
    child_.emplace(std::move(*child));
    // Ready once it says so in its log (in another namespace, this process
    // could not connect to it to find out).
    const auto give_up = Clock::now() + 10s;
    while (Clock::now() < give_up) {
      std::ifstream in(log_);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (text.find("Server is ready") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Node() { kill(); }
  std::string url() const { return place_.url(port_); }
  void kill() {
    if (!child_) return;
    child_->kill();
    (void)child_->wait_for(10s);
    child_.reset();
  }

 private:
  ServerPlace place_;
  int port_;
  fs::path log_;
  std::optional<kiv::platform::ChildProcess> child_;
};

// A home standing for one machine: its directory and its programs.
struct Home {
  fs::path root;  // beside the home: the programs' standard error
  fs::path home;
  std::string host;
  std::string ns;  // the namespace its bridge and listeners run in; empty: none

  kiv::platform::ChildOptions murl(std::vector<std::string> args) const {
    auto options = built_program("murl", std::move(args));
    options.extra_env = {{"KIV_HOME", home.string()}, {"USERPROFILE", root.string()}};
    return options;
  }
  // murl in the home's namespace, where it has one. (A relayed send goes
  // no further than the bridge's spool: senders need none.)
  kiv::platform::ChildOptions hosted_murl(const Hosts* hosts, std::vector<std::string> args) const {
    auto options = murl(std::move(args));
    return hosts && !ns.empty() ? hosts->in(ns, std::move(options)) : options;
  }
};

Home make_home(const fs::path& root, const std::string& host, std::string ns = {}) {
  Home h{root / utf8(host), root / utf8(host) / "home", host, std::move(ns)};
  fs::create_directories(h.home);
  return h;
}

std::unique_ptr<LoggedChild> start_bridge(const Home& h, const std::vector<std::string>& urls,
                                          int replicas, const Hosts* hosts = nullptr) {
  std::vector<std::string> args = {"bridge", h.host,       "--poll-ms",
                                   "100",    "--replicas", std::to_string(replicas)};
  for (const auto& url : urls) args.insert(args.end(), {"--server", url});
  const fs::path stop = kiv::stop_in(kiv::perch_in(h.home / "murlery", "@bridge"));
  return std::make_unique<LoggedChild>(h.root, "bridge", h.hosted_murl(hosts, args),
                                       [stop] { std::ofstream(stop).put('\n'); });
}

std::unique_ptr<LoggedChild> start_listener(const Home& h, const std::string& id,
                                            const Hosts* hosts = nullptr) {
  const fs::path ready = kiv::ready_in(kiv::perch_in(h.home / "murlery", id));
  auto child = std::make_unique<LoggedChild>(
      h.root, id,
      h.hosted_murl(hosts, {"poll", id, "msg", "--live", "--exit-after",
                            std::to_string(kListenerExitAfterSecs)}),
      [ready] {
        std::error_code ec;
        fs::remove(ready, ec);
      });
  const auto give_up = Clock::now() + 10s;
  while (!fs::exists(kiv::idle_ready_in(kiv::perch_in(h.home / "murlery", id))) &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  return child;
}

bool send(const Home& from, const std::string& to, const std::string& body) {
  return run_ms(from.murl({"send", to, body, "--from", "bench"})).has_value();
}

// The milliseconds from the start of each send to its EVENT line at `log`,
// one message at a time.
std::vector<double> closed_loop_ms(const Home& from, const std::string& to, LineLog& log, int n,
                                   const std::string& tag) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const std::string body = tag + "-" + std::to_string(i);
    const std::size_t before = log.size();
    const auto start = Clock::now();
    if (!send(from, to, body)) continue;
    if (const auto seen = log.wait_for(">" + body + "<", before, 30s)) {
      ms.push_back(ms_between(start, *seen));
    }
  }
  return ms;
}

// Two homes standing for two machines, each with its bridge, and the one
// server between them.
struct TwoMachines {
  explicit TwoMachines(const fs::path& root)
      : server(root, "n1"),
        desk1(make_home(root, "desk1")),
        desk2(make_home(root, "desk2")),
        bridge1(start_bridge(desk1, {server.url()}, 1)),
        bridge2(start_bridge(desk2, {server.url()}, 1)) {}
  Node server;
  Home desk1;
  Home desk2;
  std::unique_ptr<LoggedChild> bridge1;
  std::unique_ptr<LoggedChild> bridge2;
};

void BM_RelayLatency(benchmark::State& state) {
  BenchHome bench_home("relay-latency");
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const TwoMachines machines(bench_home.root());
    const Home& desk1 = machines.desk1;
    const Home& desk2 = machines.desk2;
    auto local = start_listener(desk1, "carol");
    auto remote = start_listener(desk2, "alice");
    // The first relayed message makes the stream and the consumers.
    (void)closed_loop_ms(desk1, "alice@desk2", remote->log, 1, "warm");
    const auto local_ms = closed_loop_ms(desk1, "carol", local->log, n, "local");
    const auto relay_ms = closed_loop_ms(desk1, "alice@desk2", remote->log, n, "relayed");
    state.counters["local_p50_ms"] = percentile(local_ms, 0.5);
    state.counters["local_p99_ms"] = percentile(local_ms, 0.99);
    state.counters["relay_p50_ms"] = percentile(relay_ms, 0.5);
    state.counters["relay_p99_ms"] = percentile(relay_ms, 0.99);
    state.counters["added_p50_ms"] = percentile(relay_ms, 0.5) - percentile(local_ms, 0.5);
    state.counters["relayed_seen"] = static_cast<double>(relay_ms.size());
  }
}
BENCHMARK(BM_RelayLatency)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond);

std::string fmt_body(int sender, int i) {
  return "t" + std::to_string(sender) + "-" + std::to_string(i);
}

void BM_RelayThroughput(benchmark::State& state) {
  BenchHome bench_home("relay-throughput");
  const int senders = static_cast<int>(state.range(0));
  constexpr int kEach = 50;
  for (auto _ : state) {
    const TwoMachines machines(bench_home.root());
    const Home& desk1 = machines.desk1;
    const Home& desk2 = machines.desk2;
    auto alice = start_listener(desk2, "alice");
    (void)closed_loop_ms(desk1, "alice@desk2", alice->log, 1, "warm");
    const std::size_t before = alice->log.size();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) send(desk1, "alice@desk2", fmt_body(s, i));
      });
    }
    for (auto& t : threads) t.join();
    const auto last =
        alice->log.wait_for_count(before + static_cast<std::size_t>(senders * kEach), 120s);
    const double seconds = last ? ms_between(start, *last) / 1000 : 0;
    state.counters["messages"] = senders * kEach;
    state.counters["printed"] = static_cast<double>(alice->log.size() - before);
    state.counters["per_second"] = seconds > 0 ? senders * kEach / seconds : 0;
  }
}

BENCHMARK(BM_RelayThroughput)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RelayScale(benchmark::State& state) {
  BenchHome bench_home("relay-scale");
  constexpr int kHomes = 10;
  constexpr int kAgentsPerHome = 10;
  constexpr int kSenders = 20;
  constexpr int kEach = 25;
  const bool kill_a_node = state.range(0) != 0;
  for (auto _ : state) {
    const auto hosts = Hosts::make(kHomes);
    const ServerPlace place{hosts.get()};
    const int routes[] = {free_port(), free_port(), free_port()};
    std::vector<std::unique_ptr<Node>> nodes;
    for (int n = 0; n < 3; ++n) {
      std::vector<int> others;
      for (int o = 0; o < 3; ++o) {
        if (o != n) others.push_back(routes[o]);
      }
      nodes.push_back(std::make_unique<Node>(bench_home.root(), "n" + std::to_string(n + 1),
                                             routes[n], others, place));
    }
    std::vector<Home> homes;
    std::vector<std::unique_ptr<LoggedChild>> bridges;
    std::map<std::string, std::unique_ptr<LoggedChild>> agents;  // "<id>@<host>"
    for (int h = 0; h < kHomes; ++h) {
      homes.push_back(make_home(bench_home.root(), "host" + std::to_string(h),
                                hosts ? hosts->home_ns(h) : std::string()));
      // Each bridge starts on another node, so that the killed one served some.
      std::vector<std::string> urls;
      for (int n = 0; n < 3; ++n)
        urls.push_back(nodes[static_cast<std::size_t>((h + n) % 3)]->url());
      bridges.push_back(start_bridge(homes.back(), urls, 3, hosts.get()));
      for (int a = 0; a < kAgentsPerHome; ++a) {
        const std::string id = "agent" + std::to_string(a);
        agents[id + "@" + homes.back().host] = start_listener(homes.back(), id, hosts.get());
      }
    }
    // Each message: a sender on one home, a recipient on another.
    struct Sent {
      std::string to;
      std::string body;
      Clock::time_point start;
      bool relayed = false;
      bool after_kill = false;
    };
    std::vector<Sent> sent(kSenders * kEach);
    std::atomic<int> done{0};
    std::atomic<bool> killed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s) {
      threads.emplace_back([&, s] {
        std::mt19937 random(static_cast<unsigned>(s));
        for (int i = 0; i < kEach; ++i) {
          const int from = static_cast<int>(random() % kHomes);
          const int to_home = (from + 1 + static_cast<int>(random() % (kHomes - 1))) % kHomes;
          const int to_agent = static_cast<int>(random() % kAgentsPerHome);
          Sent& m = sent[static_cast<std::size_t>(s * kEach + i)];
          m.to = "agent" + std::to_string(to_agent) + "@" +
                 homes[static_cast<std::size_t>(to_home)].host;
          m.body = fmt_body(s, i);
          m.after_kill = killed;
          m.start = Clock::now();
          m.relayed = send(homes[static_cast<std::size_t>(from)], m.to, m.body);
          if (++done == kSenders * kEach / 2 && kill_a_node) {
            nodes[0]->kill();
            killed = true;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const double sending_seconds = ms_between(start, Clock::now()) / 1000;
    std::vector<double> ms;
    std::vector<double> before_ms;
    std::vector<double> after_ms;
    int lost = 0;
    int twice = 0;
    Clock::time_point last = start;
    for (const Sent& m : sent) {
      if (!m.relayed) continue;
      LineLog& log = agents[m.to]->log;
      const auto seen = log.wait_for(">" + m.body + "<", 0, 60s);
      if (!seen) {
        ++lost;
        continue;
      }
      ms.push_back(ms_between(m.start, *seen));
      (m.after_kill ? after_ms : before_ms).push_back(ms.back());
      last = std::max(last, *seen);
      if (log.count(">" + m.body + "<") > 1) ++twice;
    }
    const double seconds = ms_between(start, last) / 1000;
    state.counters["namespaces"] = hosts ? 1 : 0;
    state.counters["messages"] = static_cast<double>(sent.size());
    state.counters["sent_per_second"] = static_cast<double>(sent.size()) / sending_seconds;
    state.counters["per_second"] = seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0;
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["before_kill_p50_ms"] = percentile(before_ms, 0.5);
    state.counters["after_kill_p50_ms"] = percentile(after_ms, 0.5);
    state.counters["lost"] = lost;
    state.counters["twice"] = twice;
    // The programs end before the namespaces they run in.
    agents.clear();
    bridges.clear();
    nodes.clear();
  }
}
BENCHMARK(BM_RelayScale)
    ->ArgName("node_killed")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
