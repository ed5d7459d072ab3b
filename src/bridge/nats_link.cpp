/*
 * Puts the NATS C client behind results and error text, so callers handle none of its types.
 * connect() gathers the client's handles in one State, which the other Link methods share and
 * which frees them at the end. ensure_stream() and then subscribe() prepare the receiving side,
 * and fetch() reads from the subscription that subscribe() stored. A fetched message is owned by a
 * Fetched, through which the caller answers the server.
 */
#include "bridge/nats_link.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <cstring>

namespace kiv::bridge {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::string nats_text(natsStatus status, jsErrCode js_error = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(status);
  // The client keeps its last error per thread, so this must run on the thread of the failed call,
  // before another call replaces the text. It is left out when it only repeats the status.
  if (const char* last = nats_GetLastError(nullptr);
      last && *last && std::strcmp(last, text.c_str())) {
    text += fmt::format(" ({})", last);
  }
  if (js_error != 0) text += fmt::format(" [JetStream error {}]", static_cast<int>(js_error));
  return text;
}

// The bridge asks the connection's state at every pass; nothing to do here.
void connected_later(natsConnection*, void*) {}

}  // namespace

// The handles start as null, so a connect() that gives up halfway still frees just what it had
// made.
struct Link::State {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;

  // The subscription and the JetStream context work through the connection, so they go before it.
  ~State() {
    if (subscription) natsSubscription_Destroy(subscription);
    if (js) jsCtx_Destroy(js);
    if (connection) {
      natsConnection_Close(connection);
      natsConnection_Destroy(connection);
    }
    if (options) natsOptions_Destroy(options);
  }
};

Fetched::Fetched(void* msg) : msg_(msg) {
  auto* m = static_cast<natsMsg*>(msg);
  data_.assign(natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)));
}

// The moved-from object is left with a null message, so only one destructor frees it. It must not
// be acknowledged afterwards: ack() and the others pass the pointer on unchecked.
Fetched::Fetched(Fetched&& other) noexcept
    : msg_(std::exchange(other.msg_, nullptr)), data_(std::move(other.data_)) {}

Fetched::~Fetched() {
  if (msg_) natsMsg_Destroy(static_cast<natsMsg*>(msg_));
}

Result<void, std::string> Fetched::ack() {
  jsErrCode js_error = static_cast<jsErrCode>(0);
  const natsStatus s = natsMsg_AckSync(static_cast<natsMsg*>(msg_), nullptr, &js_error);
  if (s != NATS_OK) return Err(nats_text(s, js_error));
  return {};
}

void Fetched::ack_unconfirmed() { (void)natsMsg_Ack(static_cast<natsMsg*>(msg_), nullptr); }

void Fetched::nak() { (void)natsMsg_Nak(static_cast<natsMsg*>(msg_), nullptr); }

void Fetched::term() { (void)natsMsg_Term(static_cast<natsMsg*>(msg_), nullptr); }

// Handles go straight into State, so an early return frees them with the Link. Once the options
// exist, a step runs only while `s` is still NATS_OK, so the first failure is the one reported.
Result<std::unique_ptr<Link>, std::string> Link::connect(const LinkOptions& options) {
  std::unique_ptr<Link> link(new Link());
  link->state_ = std::make_unique<State>();
  State& st = *link->state_;
  if (natsStatus s = natsOptions_Create(&st.options); s != NATS_OK) return Err(nats_text(s));
  std::vector<const char*> servers;
  for (const auto& url : options.servers) servers.push_back(url.c_str());
  natsStatus s =
      natsOptions_SetServers(st.options, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK && !options.name.empty())
    s = natsOptions_SetName(st.options, options.name.c_str());
  // The bridge outlives any outage of the servers: it keeps trying, and
  // messages wait in its spool meanwhile.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(st.options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(st.options, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(st.options, 2000);
  // With a callback the first connection is tried in the background too:
  // without one, the call would wait until a server can be reached.
  if (s == NATS_OK) {
    s = natsOptions_SetRetryOnFailedConnect(st.options, true, connected_later, nullptr);
  }
  if (s == NATS_OK && options.creds) {
    // The null second file means that the one creds file holds both the user's token and the seed.
    s = natsOptions_SetUserCredentialsFromFiles(st.options, options.creds->c_str(), nullptr);
  }
  if (s == NATS_OK && options.tls_ca) {
    s = natsOptions_SetSecure(st.options, true);
    if (s == NATS_OK)
      s = natsOptions_LoadCATrustedCertificates(st.options, options.tls_ca->c_str());
  }
  if (s != NATS_OK) return Err(nats_text(s));
  s = natsConnection_Connect(&st.connection, st.options);
  // Not connected yet is fine: the library goes on trying in the background.
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return Err(nats_text(s));
  jsOptions js_options;
  jsOptions_Init(&js_options);
  // Five seconds, in milliseconds, for JetStream requests that set no wait of their own, such as
  // those of ensure_stream().
  js_options.Wait = 5000;
  if (s = natsConnection_JetStream(&st.js, st.connection, &js_options); s != NATS_OK) {
    return Err(nats_text(s));
  }
  return link;
}

Link::~Link() = default;

std::string Link::connected_url() const {
  char buffer[512] = {};
  // This also fails when the URL does not fit into the buffer, which then looks like a lost
  // connection.
  if (natsConnection_GetConnectedUrl(state_->connection, buffer, sizeof buffer) != NATS_OK)
    return {};
  return buffer;
}

bool Link::connected() const {
  return natsConnection_Status(state_->connection) == NATS_CONN_STATUS_CONNECTED;
}

// An existing stream is left as it is: the limits in `stream` count only when it is made here.
Result<void, std::string> Link::ensure_stream(const StreamOptions& stream) {
  jsStreamInfo* info = nullptr;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, state_->js, stream.name.c_str(), nullptr, &js_error);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return {};
  }
  // Only a missing stream leads on to making one; a time-out, for example, is returned as an
  // error.
  if (s != NATS_NOT_FOUND && js_error != JSStreamNotFoundErr) return Err(nats_text(s, js_error));
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  const char* subjects[] = {stream.subjects.c_str()};
  config.Name = stream.name.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.MaxBytes = stream.max_bytes;
  // JetStream counts in nanoseconds: an hour becomes 3600 * 1'000'000'000 = 3'600'000'000'000,
  // which needs 64 bits.
  config.MaxAge = stream.max_age.count() * kNanosPerSecond;
  config.Duplicates = stream.duplicate_window.count() * kNanosPerSecond;
  config.Replicas = stream.replicas;
  // Clears the not-found code of the query, which could otherwise show up in the text of a
  // different failure.
  js_error = static_cast<jsErrCode>(0);
  s = js_AddStream(&info, state_->js, &config, nullptr, &js_error);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return {};
  }
  // Another bridge may have made it in the meantime.
  if (js_error == JSStreamNameExistErr) return {};
  return Err(nats_text(s, js_error));
}

Result<void, std::string> Link::subscribe(const std::string& stream, const std::string& subject,
                                          const std::string& durable) {
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Config.Durable = durable.c_str();
  options.Config.AckPolicy = js_AckExplicit;
  // A message that a killed bridge took and never acknowledged comes again
  // after this; one that takes longer to deliver (a busy spool waits 5 s)
  // may come twice, which its message id tells apart.
  options.Config.AckWait = 10 * kNanosPerSecond;
  options.Config.FilterSubject = subject.c_str();
  // A consumer made here starts with the oldest message the stream holds for its subject, so what
  // was sent before this machine first subscribed arrives too.
  options.Config.DeliverPolicy = js_DeliverAll;
  options.ManualAck = true;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  const natsStatus s = js_PullSubscribe(&state_->subscription, state_->js, subject.c_str(),
                                        durable.c_str(), nullptr, &options, &js_error);
  if (s != NATS_OK) return Err(nats_text(s, js_error));
  return {};
}

// An error does not prove that the stream lacks the message, since only the reply may have been
// lost. Repeating the call with the same `message_id` lets the stream recognise the copy.
Result<void, std::string> Link::publish(const std::string& subject, const std::string& message_id,
                                        std::string_view data, std::chrono::milliseconds wait) {
  jsPubOptions options;
  jsPubOptions_Init(&options);
  options.MsgId = message_id.c_str();
  options.MaxWait = wait.count();
  jsPubAck* ack = nullptr;
  jsErrCode js_error = static_cast<jsErrCode>(0);
  const natsStatus s = js_Publish(&ack, state_->js, subject.c_str(), data.data(),
                                  static_cast<int>(data.size()), &options, &js_error);
  if (ack) jsPubAck_Destroy(ack);
  if (s != NATS_OK) return Err(nats_text(s, js_error));
  return {};
}

Result<void, std::string> Link::send(const std::string& subject, std::string_view data) {
  const natsStatus s = natsConnection_Publish(state_->connection, subject.c_str(), data.data(),
                                              static_cast<int>(data.size()));
  if (s != NATS_OK) return Err(nats_text(s));
  return {};
}

Result<std::vector<Fetched>, std::string> Link::fetch(int batch, std::chrono::milliseconds wait) {
  natsMsgList list{};
  jsErrCode js_error = static_cast<jsErrCode>(0);
  const natsStatus s =
      natsSubscription_Fetch(&list, state_->subscription, batch, wait.count(), &js_error);
  std::vector<Fetched> out;
  if (s == NATS_TIMEOUT) return out;
  if (s != NATS_OK) return Err(nats_text(s, js_error));
  out.reserve(static_cast<std::size_t>(list.Count));
  for (int i = 0; i < list.Count; ++i) {
    out.push_back(Fetched(list.Msgs[i]));
    list.Msgs[i] = nullptr;  // owned by the Fetched now
  }
  // Frees the list itself; its entries are null by now, so the messages stay alive in `out`.
  natsMsgList_Destroy(&list);
  return out;
}

}  // namespace kiv::bridge
