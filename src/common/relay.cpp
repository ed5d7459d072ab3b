/*
 * Turns relayed messages, delivery receipts and bridge status into text and back, and puts
 * outgoing messages into the bridge's spool. An outgoing message starts as an address accepted by
 * parse_remote_address; relay_message then builds an envelope, serialises it and stores the JSON
 * as the body of a spool row. The readers hand back a value only when the whole text has the
 * expected shape, otherwise an error or none. Nothing is kept here between calls; the spool
 * database is the only state touched.
 */
#include "common/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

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
    // The ranges are spelled out, so the locale plays no part and every byte of a multi-byte UTF-8
    // character is refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return "a host name holds only ASCII letters, digits, \"-\" and \"_\"";
  }
  return {};
}

std::optional<RemoteAddress> parse_remote_address(std::string_view to) {
  const auto at = to.rfind('@');
  // An "@" at the very start leaves no id before it, so "@bridge" is not remote. "a@b@c" splits
  // into id "a@b" and host "c", and "a@" fails below on its empty host.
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
  // dump() throws on text that is not valid UTF-8; relay_message therefore passes the sender and
  // the body through utf8_lossy before calling this.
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
  // Empty strings pass, as they must: a queued envelope has an empty from_host and perhaps no
  // sender. Extra fields are ignored.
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

std::string receipt_to_json(const RelayReceipt& receipt) {
  nlohmann::ordered_json doc;
  doc["receipt"] = receipt.message_id;
  doc["host"] = receipt.host;
  return doc.dump();
}

std::optional<RelayReceipt> receipt_from_json(std::string_view text) {
  const auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto id = doc->find("receipt");
  const auto host = doc->find("host");
  if (id == doc->end() || host == doc->end() || !id->is_string() || !host->is_string()) {
    return std::nullopt;
  }
  RelayReceipt receipt{id->get<std::string>(), host->get<std::string>()};
  if (receipt.message_id.empty()) return std::nullopt;
  return receipt;
}

std::string relayed_sender(const RelayEnvelope& envelope) {
  if (envelope.from.empty()) return {};
  return envelope.from + "@" + envelope.from_host;
}

std::string bridge_status_text(const BridgeStatus& status) {
  // The reader goes by position and splits at blanks, so the order of the words matters and no
  // value may contain a blank. With nothing known the line ends "server=- authenticated=no
  // backlog=? oldest=-".
  return fmt::format("bridge {} server={} authenticated={} backlog={} oldest={}\n", status.host,
                     status.server.value_or("-"), status.authenticated ? "yes" : "no",
                     status.backlog ? std::to_string(*status.backlog) : std::string("?"),
                     status.oldest ? std::to_string(*status.oldest) : std::string("-"));
}

std::optional<BridgeStatus> parse_bridge_status(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::string_view> words;
  // Without a further blank, find gives npos and min cuts it to the text's end; start then passes
  // the size and the loop stops. Two blanks in a row yield an empty word, which counts too.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t blank = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  // A bridge of an earlier version tells no oldest message.
  if ((words.size() != 5 && words.size() != 6) || words[0] != "bridge") return std::nullopt;
  const auto value = [](std::string_view word,
                        std::string_view key) -> std::optional<std::string_view> {
    if (!word.starts_with(key)) return std::nullopt;
    return word.substr(key.size());
  };
  const auto server = value(words[2], "server=");
  const auto authenticated = value(words[3], "authenticated=");
  const auto backlog = value(words[4], "backlog=");
  if (!server || !authenticated || !backlog) return std::nullopt;
  BridgeStatus status;
  status.host = std::string(words[1]);
  if (*server != "-") status.server = std::string(*server);
  status.authenticated = *authenticated == "yes";
  const auto number = [](std::string_view digits) -> std::optional<std::int64_t> {
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole word must be a number: "12x" stops early, while "?" and "-" do not parse at all.
    // Such a value reads as none and does not reject the line.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
  };
  status.backlog = number(*backlog);
  if (words.size() == 6) {
    const auto oldest = value(words[5], "oldest=");
    if (!oldest) return std::nullopt;
    status.oldest = number(*oldest);
  }
  return status;
}

Result<void, std::string> relay_message(const RemoteAddress& to, std::string_view from_id,
                                        std::string_view body, std::string_view message_id) {
  RelayEnvelope envelope;
  envelope.to = to.id;
  envelope.from = utf8_lossy(from_id);
  envelope.message_id = message_id.empty() ? random_hex_token() : std::string(message_id);
  envelope.body = utf8_lossy(body);
  envelope.to_host = to.host;
  // The message id travels only inside the JSON: this overload fills no message_id column, so
  // queuing the same id twice stores two rows.
  auto queued =
      enqueue_message(kBridgeId, envelope.from, envelope_to_json(envelope), murlery_dir());
  if (!queued) return Err(to_string(queued.error()));
  return {};
}

}  // namespace kiv
