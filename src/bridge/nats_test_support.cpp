#include "bridge/nats_test_support.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/test_support.h"
#include "platform/net.h"
#include "platform/path.h"

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

bool takes_connections(int port) {
  auto connection = platform::connect_with_timeout(fmt::format("127.0.0.1:{}", port),
                                                   std::chrono::milliseconds(200));
  return connection.has_value();
}

fs::path program_on_path(const char* name) {
  for (const fs::path dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    if (fs::exists(dir / name)) return dir / name;
  }
  return name;
}

bool run_openssl(const fs::path& dir, std::vector<std::string> args) {
  platform::ChildOptions run;
  run.program = program_on_path("openssl");
  run.args = std::move(args);
  run.cwd = dir;
  run.stderr_path = dir / "openssl.log";
  return run_to_end(run) == 0;
}

// One connection to the server and its JetStream context, for a question.
class JetStreamSession {
 public:
  explicit JetStreamSession(const std::string& url) {
    if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK) return;
    if (natsConnection_JetStream(&js_, connection_, nullptr) != NATS_OK) js_ = nullptr;
  }
  ~JetStreamSession() {
    if (js_) jsCtx_Destroy(js_);
    if (connection_) natsConnection_Destroy(connection_);
  }
  JetStreamSession(const JetStreamSession&) = delete;
  JetStreamSession& operator=(const JetStreamSession&) = delete;
  jsCtx* js() const { return js_; }

 private:
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace

std::optional<TestCertificates> make_test_certificates(const fs::path& dir) {
  fs::create_directories(dir);
  {
    std::ofstream names(dir / "server.ext");
    names << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  const std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), new_key.begin(), new_key.end());
  ca.insert(ca.end(),
            {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kiv test CA"});
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), new_key.begin(), new_key.end());
  request.insert(request.end(),
                 {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
  const std::vector<std::string> sign = {
      "x509",       "-req",   "-in",    "server.csr",      "-CA",
      "ca.pem",     "-CAkey", "ca.key", "-CAcreateserial", "-out",
      "server.pem", "-days",  "2",      "-extfile",        "server.ext"};
  for (const auto& args : {ca, request, sign}) {
    if (!run_openssl(dir, args)) {
      ADD_FAILURE() << "openssl failed: " << slurp(dir / "openssl.log");
      return std::nullopt;
    }
  }
  return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

std::optional<std::uint64_t> NatsServer::stream_messages(const std::string& stream) const {
  JetStreamSession session(url());
  if (!session.js()) return std::nullopt;
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, session.js(), stream.c_str(), nullptr, nullptr) != NATS_OK) {
    return std::nullopt;
  }
  const std::uint64_t messages = info->State.Msgs;
  jsStreamInfo_Destroy(info);
  return messages;
}

bool NatsServer::purge_stream(const std::string& stream) const {
  JetStreamSession session(url());
  return session.js() && js_PurgeStream(session.js(), stream.c_str(), nullptr, nullptr) == NATS_OK;
}

int free_loopback_port() {
  auto listener = platform::listen_loopback();
  if (!listener) return 0;
  auto address = platform::local_address(*listener);
  if (!address) return 0;
  return std::stoi(address->substr(address->rfind(':') + 1));
}

NatsServer::NatsServer(const fs::path& root, Options options)
    : root_(root / platform::path_from_utf8("nats-" + options.name)),
      options_(std::move(options)),
      port_(free_loopback_port()) {
  fs::create_directories(root_);
  EXPECT_TRUE(start()) << "nats-server did not start; see " << (root_ / "log").string();
}

NatsServer::~NatsServer() { kill(); }

std::string NatsServer::url() const {
  const char* scheme = options_.tls_cert.empty() ? "nats" : "tls";
  if (options_.user.empty()) return fmt::format("{}://127.0.0.1:{}", scheme, port_);
  return fmt::format("{}://{}:{}@127.0.0.1:{}", scheme, options_.user, options_.password, port_);
}

void NatsServer::kill() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait_for(std::chrono::seconds(10));
  child_.reset();
}

bool NatsServer::start() {
  platform::ChildOptions start;
  start.program = program_on_path("nats-server");
  start.args = {"-js",
                "-a",
                "127.0.0.1",
                "-p",
                std::to_string(port_),
                "-sd",
                (root_ / "store").string(),
                "--server_name",
                options_.name};
  if (!options_.cluster_name.empty()) {
    std::vector<std::string> routes;
    for (const int route : options_.route_ports) {
      routes.push_back(fmt::format("nats://127.0.0.1:{}", route));
    }
    start.args.insert(start.args.end(), {"--cluster_name", options_.cluster_name, "--cluster",
                                         fmt::format("nats://127.0.0.1:{}", options_.cluster_port),
                                         "--routes", fmt::format("{}", fmt::join(routes, ","))});
  }
  if (!options_.user.empty()) {
    start.args.insert(start.args.end(), {"--user", options_.user, "--pass", options_.password});
  }
  if (!options_.tls_cert.empty()) {
    start.args.insert(start.args.end(), {"--tls", "--tlscert", options_.tls_cert.string(),
                                         "--tlskey", options_.tls_key.string()});
  }
  start.stderr_path = root_ / "log";
  auto child = platform::ChildProcess::start(start);
  if (!child) return false;
  child_.emplace(std::move(*child));
  return eventually([&] { return takes_connections(port_); }, std::chrono::seconds(10));
}

}  // namespace kiv::testing
