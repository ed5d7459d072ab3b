/*
 * Gives tests a real nats-server process, with the certificates and signed identities that it can
 * be told to check. NatsServer picks a port, turns its Options into a command line and waits until
 * the server is ready; kill() and start() then work on the same port and store.
 * make_test_identities() builds NATS keys and tokens from the small encoders above it, and
 * make_test_certificates() runs openssl; what they return can be put into the Options. Several
 * failures are reported to GoogleTest directly, so these helpers belong inside a running test.
 */
#include "bridge/nats_test_support.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/test_support.h"
#include "platform/net.h"
#include "platform/path.h"

namespace kiv::testing {
namespace fs = std::filesystem;

namespace {

// The connection is dropped again on return. The short limit keeps one try from using up much of
// the time that start() allows for all of them.
bool takes_connections(int port) {
  auto connection = platform::connect_with_timeout(fmt::format("127.0.0.1:{}", port),
                                                   std::chrono::milliseconds(200));
  return connection.has_value();
}

fs::path program_on_path(const char* name) {
  for (const fs::path dir : {"/usr/sbin", "/usr/bin", "/usr/local/bin", "/usr/local/sbin"}) {
    if (fs::exists(dir / name)) return dir / name;
  }
  // Found in none of the folders: the bare name leaves the search to whatever starts the program.
  return name;
}

// Running in `dir` lets the arguments name their files without a path. What openssl complains
// about goes to a log there, which make_test_certificates() quotes when a step fails.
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
  // A failure shows only as a null js(), so callers must check that before they ask anything.
  explicit JetStreamSession(const std::string& url) {
    if (natsConnection_ConnectTo(&connection_, url.c_str()) != NATS_OK) return;
    if (natsConnection_JetStream(&js_, connection_, nullptr) != NATS_OK) js_ = nullptr;
  }
  // The context works through the connection and so goes first.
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

// NATS's keys: Ed25519 keys written in base32, with a first byte that names
// their role (operator, account, user; a seed says so in its first two)
// and a CRC-16 (XMODEM) after them, little-endian.
constexpr std::uint8_t kSeedRole = 18 << 3;
// The role sits in the upper five bits, which become the first base32 letter: 14 gives O for an
// operator, 0 gives A for an account, 20 gives U for a user and 18 gives S for a seed.
constexpr std::uint8_t kOperatorRole = 14 << 3;
constexpr std::uint8_t kAccountRole = 0;
constexpr std::uint8_t kUserRole = 20 << 3;

// Takes the highest bit first, starting from zero. The single byte 0x01 becomes 0x0100, reaches
// 0x8000 after seven shifts, and the eighth pushes the bit out and leaves 0x1021.
std::uint16_t crc16(const std::vector<std::uint8_t>& data) {
  std::uint16_t crc = 0;
  for (const std::uint8_t byte : data) {
    crc = static_cast<std::uint16_t>(crc ^ (byte << 8));
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

// Writes no padding. The byte 0x70 gives 14, the letter O, and leaves three zero bits, which the
// last step fills up to the letter A: "OA".
std::string base32(const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : data) {
    // At most four bits are left over from the byte before, so twelve bits hold them and the new
    // eight; the mask drops only bits already written.
    buffer = ((buffer << 8) | byte) & 0xfffu;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// The check covers the role bytes as well as the key, so it must be added after both are in `raw`.
std::string with_check(std::vector<std::uint8_t> raw) {
  const std::uint16_t crc = crc16(raw);
  raw.push_back(static_cast<std::uint8_t>(crc & 0xff));
  raw.push_back(static_cast<std::uint8_t>(crc >> 8));
  return base32(raw);
}

std::string base64url(const std::string& data) {
  // The length that sodium gives counts the closing zero byte, which the resize below takes off
  // again.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// An Ed25519 key with its NATS role. sodium_init() must have run before one is made, which
// make_test_identities() sees to.
class KeyPair {
 public:
  explicit KeyPair(std::uint8_t role) : role_(role) {
    randombytes_buf(seed_.data(), seed_.size());
    crypto_sign_seed_keypair(public_.data(), secret_.data(), seed_.data());
  }
  // One role byte, 32 key bytes and two check bytes make 280 bits, exactly 56 letters.
  std::string public_key() const {
    std::vector<std::uint8_t> raw = {role_};
    raw.insert(raw.end(), public_.begin(), public_.end());
    return with_check(raw);
  }
  std::string seed() const {
    // The role moves down by five bits to make room for the seed's own mark, so it spans two
    // bytes. For a user, 160 >> 5 = 5 makes the first byte 144 | 5 = 149 and the second 0, which
    // base32 starts as "SU".
    std::vector<std::uint8_t> raw = {static_cast<std::uint8_t>(kSeedRole | (role_ >> 5)),
                                     static_cast<std::uint8_t>((role_ & 31) << 3)};
    raw.insert(raw.end(), seed_.begin(), seed_.end());
    return with_check(raw);
  }
  // A JSON web token of `claims` about `subject`, signed with this key.
  std::string token(const std::string& subject, const std::string& name,
                    const nlohmann::json& nats) const {
    nlohmann::json claims = {{"iat", std::time(nullptr)},
                             {"iss", public_key()},
                             {"name", name},
                             {"sub", subject},
                             {"nats", nats}};
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    // The token's id is a hash of its claims, so they are written out once without "jti" and again
    // with it; only the second text is signed.
    const std::string unsigned_claims = claims.dump();
    crypto_hash_sha256(digest.data(),
                       reinterpret_cast<const unsigned char*>(unsigned_claims.data()),
                       unsigned_claims.size());
    claims["jti"] = base32(std::vector<std::uint8_t>(digest.begin(), digest.end()));
    // The signature is made over the encoded header and claims with the dot between them, not over
    // the JSON, so this exact text must also go into the token.
    const std::string signed_part =
        base64url(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url(claims.dump());
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_part.data()),
                         signed_part.size(), secret_.data());
    return signed_part + "." +
           base64url(
               std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
  }

 private:
  std::uint8_t role_;
  std::array<unsigned char, 32> seed_{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_{};
};

// Token and seed share one file, the form in which Link::connect() hands its creds to the client.
// The END lines have one dash more than the BEGIN lines, as in NATS's own creds files.
void write_creds(const fs::path& path, const std::string& jwt, const std::string& seed) {
  std::ofstream out(path);
  out << "-----BEGIN NATS USER JWT-----\n"
      << jwt << "\n------END NATS USER JWT------\n\n"
      << "-----BEGIN USER NKEY SEED-----\n"
      << seed << "\n------END USER NKEY SEED------\n";
}

}  // namespace

// Builds a chain of trust: the operator signs itself and the two accounts that the server is told
// of, and an account signs its user. The stranger's token is signed just as properly, but its
// account is not in the server's configuration.
TestIdentities make_test_identities(const fs::path& dir) {
  // A second call returns 1 and not an error, so several tests in one process can each make
  // identities.
  if (sodium_init() < 0) ADD_FAILURE() << "libsodium cannot start";
  fs::create_directories(dir);
  const KeyPair realm(kOperatorRole);
  const KeyPair account(kAccountRole);
  const KeyPair user(kUserRole);
  const KeyPair system(kAccountRole);  // JetStream's own traffic goes through it
  const KeyPair unknown_account(kAccountRole);
  const KeyPair stranger(kUserRole);
  // Here -1 means no limit. The storage entries matter most: an account needs them to use
  // JetStream on a server that trusts an operator.
  const nlohmann::json unlimited = {{"subs", -1},         {"data", -1},    {"payload", -1},
                                    {"imports", -1},      {"exports", -1}, {"wildcards", true},
                                    {"conn", -1},         {"leaf", -1},    {"mem_storage", -1},
                                    {"disk_storage", -1}, {"streams", -1}, {"consumer", -1}};
  const std::string operator_jwt =
      realm.token(realm.public_key(), "kiv-test", {{"type", "operator"}, {"version", 2}});
  const std::string account_jwt = realm.token(
      account.public_key(), "agents", {{"limits", unlimited}, {"type", "account"}, {"version", 2}});
  // Empty "pub" and "sub" rules neither allow nor deny particular subjects, so the user may use
  // all those of its account.
  const nlohmann::json user_claims = {{"pub", nlohmann::json::object()},
                                      {"sub", nlohmann::json::object()},
                                      {"subs", -1},
                                      {"data", -1},
                                      {"payload", -1},
                                      {"type", "user"},
                                      {"version", 2}};
  write_creds(dir / "bridge.creds", account.token(user.public_key(), "bridge", user_claims),
              user.seed());
  write_creds(dir / "stranger.creds",
              unknown_account.token(stranger.public_key(), "stranger", user_claims),
              stranger.seed());
  {
    std::ofstream out(dir / "operator.jwt");
    out << operator_jwt << "\n";
  }
  TestIdentities made;
  const std::string system_jwt =
      realm.token(system.public_key(), "system", {{"type", "account"}, {"version", 2}});
  // Doubled braces are fmt's way to write one. The accounts' tokens stand in the text itself, but
  // the operator's is named by its path, so `dir` must still exist whenever the server starts.
  made.server_config = fmt::format(
      "operator: \"{}\"\nsystem_account: {}\nresolver: MEMORY\n"
      "resolver_preload: {{\n  {}: \"{}\"\n  {}: \"{}\"\n}}\n",
      (dir / "operator.jwt").string(), system.public_key(), system.public_key(), system_jwt,
      account.public_key(), account_jwt);
  made.creds = dir / "bridge.creds";
  made.stranger_creds = dir / "stranger.creds";
  return made;
}

std::optional<TestCertificates> make_test_certificates(const fs::path& dir) {
  fs::create_directories(dir);
  {
    // The block closes the file before openssl reads it. A client that checks the host finds the
    // loopback address among these names.
    std::ofstream names(dir / "server.ext");
    names << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  // "-nodes" leaves the keys without a passphrase, which nobody would be there to type.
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
  // The order matters: signing needs the authority's key and certificate from the first step and
  // the request from the second.
  for (const auto& args : {ca, request, sign}) {
    if (!run_openssl(dir, args)) {
      ADD_FAILURE() << "openssl failed: " << slurp(dir / "openssl.log");
      return std::nullopt;
    }
  }
  return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

// Opens a connection for this one question. A stream that does not exist gives none, while an
// empty one gives 0.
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

// Members are set in the order of their declaration, so root_ reads the name before `options` is
// moved from.
NatsServer::NatsServer(const fs::path& root, Options options)
    : root_(root / platform::path_from_utf8("nats-" + options.name)),
      options_(std::move(options)),
      port_(free_loopback_port()) {
  fs::create_directories(root_);
  // A failed start is recorded, but the object still exists; a test that depends on the server
  // should stop by itself.
  EXPECT_TRUE(start()) << "nats-server did not start; see " << (root_ / "log").string();
}

NatsServer::~NatsServer() { kill(); }

std::string NatsServer::url() const {
  const char* scheme = options_.tls_cert.empty() ? "nats" : "tls";
  if (options_.user.empty()) return fmt::format("{}://{}:{}", scheme, options_.address, port_);
  // User and password are inserted as they are, so they must not contain characters with a meaning
  // in a URL, such as "@" or "/".
  return fmt::format("{}://{}:{}@{}:{}", scheme, options_.user, options_.password, options_.address,
                     port_);
}

// Does nothing when no server runs, so a test may call it before the destructor does. Waiting for
// the process to end lets a following start() find the port and the store released.
void NatsServer::kill() {
  if (!child_) return;
  child_->kill();
  (void)child_->wait_for(std::chrono::seconds(10));
  child_.reset();
}

// Builds the whole command line anew from options_, port_ and root_, which is why a restarted
// server finds its old store and its clients find it at the same URL.
bool NatsServer::start() {
  platform::ChildOptions start;
  start.program = program_on_path("nats-server");
  start.args = {"-js",
                "-a",
                options_.address,
                "-p",
                std::to_string(port_),
                "-sd",
                (root_ / "store").string(),
                "--server_name",
                options_.name};
  if (!options_.cluster_name.empty()) {
    std::vector<std::string> routes;
    for (const int route : options_.route_ports) {
      routes.push_back(fmt::format("nats://{}:{}", options_.address, route));
    }
    start.args.insert(start.args.end(),
                      {"--cluster_name", options_.cluster_name, "--cluster",
                       fmt::format("nats://{}:{}", options_.address, options_.cluster_port),
                       "--routes", fmt::format("{}", fmt::join(routes, ","))});
  }
  if (!options_.user.empty()) {
    start.args.insert(start.args.end(), {"--user", options_.user, "--pass", options_.password});
  }
  if (!options_.tls_cert.empty()) {
    start.args.insert(start.args.end(), {"--tls", "--tlscert", options_.tls_cert.string(),
                                         "--tlskey", options_.tls_key.string()});
  }
  if (!options_.config.empty()) {
    const fs::path config = root_ / "server.conf";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // server reads it.
    std::ofstream(config) << options_.config;
    start.args.insert(start.args.end(), {"-c", config.string()});
  }
  start.stderr_path = root_ / "log";
  if (!options_.launcher.empty()) {
    // The launcher's first word becomes the program and the server's own command line follows the
    // rest: "ip netns exec x" runs ip with "netns exec x", the path of nats-server and its
    // arguments.
    std::vector<std::string> launched(options_.launcher.begin() + 1, options_.launcher.end());
    launched.push_back(start.program.string());
    launched.insert(launched.end(), start.args.begin(), start.args.end());
    start.program = options_.launcher.front();
    start.args = std::move(launched);
  }
  auto child = platform::ChildProcess::start(start);
  if (!child) return false;
  // Stored before the wait, so that a server that does not get ready in time is still ended by
  // kill() or the destructor.
  child_.emplace(std::move(*child));
  // On a host of its own it cannot be reached from here: it tells that it
  // is ready in its log.
  if (!options_.launcher.empty()) {
    return eventually(
        [&] { return slurp(root_ / "log").find("Server is ready") != std::string::npos; },
        std::chrono::seconds(10));
  }
  return eventually([&] { return takes_connections(port_); }, std::chrono::seconds(10));
}

}  // namespace kiv::testing
