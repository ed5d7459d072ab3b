#include "common/relay.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/spool.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace kiv {

std::string host_name_problem(std::string_view host) {
  if (host.empty()) return "the host name is empty";
  if (host.size() > kMaxHostBytes) {
    return fmt::format("the host name is {} bytes long; at most {}", host.size(), kMaxHostBytes);
  }
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "a host name holds only ASCII letters, digits, \"-\" and \"_\"";
  }
  return {};
}

std::optional<RemoteAddress> parse_remote_address(std::string_view to) {
  const auto at = to.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  RemoteAddress address{std::string(to.substr(0, at)), std::string(to.substr(at + 1))};
  if (!host_name_problem(address.host).empty() || !is_valid_murl_id(address.id)) {
    return std::nullopt;
  }
  return address;
}

std::string envelope_to_json(const RelayEnvelope& envelope) {
  nlohmann::ordered_json doc;
  doc["to"] = envelope.to;
  doc["to_host"] = envelope.to_host;
  doc["from"] = envelope.from;
  doc["from_host"] = envelope.from_host;
  doc["id"] = envelope.message_id;
  doc["body"] = envelope.body;
  return doc.dump();
}

Result<RelayEnvelope, std::string> envelope_from_json(std::string_view text) {
  const auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return Err(std::string("not a JSON object"));
  RelayEnvelope envelope;
  const std::pair<const char*, std::string*> fields[] = {
      {"to", &envelope.to},         {"to_host", &envelope.to_host},
      {"from", &envelope.from},     {"from_host", &envelope.from_host},
      {"id", &envelope.message_id}, {"body", &envelope.body}};
  for (const auto& [name, slot] : fields) {
    const auto it = doc->find(name);
    if (it == doc->end() || !it->is_string()) {
      return Err(fmt::format("the field \"{}\" is missing or not text", name));
    }
    *slot = it->get<std::string>();
  }
  if (!is_valid_murl_id(envelope.to)) return Err(std::string("the recipient is not a valid id"));
  return envelope;
}

std::string relayed_sender(const RelayEnvelope& envelope) {
  if (envelope.from.empty()) return {};
  return envelope.from + "@" + envelope.from_host;
}

Result<void, std::string> relay_message(const RemoteAddress& to, std::string_view from_id,
                                        std::string_view body, std::string_view message_id) {
  RelayEnvelope envelope;
  envelope.to = to.id;
  envelope.from = utf8_lossy(from_id);
  envelope.message_id = message_id.empty() ? random_hex_token() : std::string(message_id);
  envelope.body = utf8_lossy(body);
  envelope.to_host = to.host;
  auto queued =
      enqueue_message(kBridgeId, envelope.from, envelope_to_json(envelope), murlery_dir());
  if (!queued) return Err(to_string(queued.error()));
  return {};
}

}  // namespace kiv
