#include "cli/tools.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "cli/alarm_time.h"
#include "cli/alarm_tools.h"
#include "common/delivery.h"
#include "common/diagnostics.h"
#include "common/exit_codes.h"
#include "common/ids.h"
#include "common/murlery.h"
#include "common/protocol.h"
#include "common/relay.h"
#include "common/text.h"
#include "murl/console.h"
#include "murl/new_alarm.h"
#include "platform/local_time.h"
#include "platform/path.h"
#include "platform/std_input.h"
#include "platform/std_output.h"

namespace kiv {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinSeconds = std::numeric_limits<std::int64_t>::min();

}  // namespace

int usage_error(std::string_view tool, std::string_view problem) {
  print_error(tool.empty() ? fmt::format("murl: {}\n", problem)
                           : fmt::format("murl {}: {}\n", tool, problem));
  return kExitUsage;
}

int fatal_error(std::string_view tool, std::string_view problem) {
  print_error(fmt::format("murl {}: {}\n", tool, problem));
  return kExitFatal;
}

namespace {

using Json = nlohmann::ordered_json;

// One JSON record on its own line of standard output, for a script.
bool write_json(const Json& record) {
  return write_output(record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
}

}  // namespace

bool write_output(std::string_view text) {
  return platform::write_standard_output(text) == platform::OutputOutcome::written;
}

std::int64_t message_age(std::int64_t now, std::int64_t created_at) {
  if (created_at < 0 && now > kMaxSeconds + created_at) return kMaxSeconds;
  if (created_at > 0 && now < kMinSeconds + created_at) return kMinSeconds;
  return now - created_at;
}

std::string peek_line(const SpoolRow& row, std::int64_t now) {
  return fmt::format("{}\t{}\t{}\t{}\n", row.id, escape_for_terminal(row.from_id),
                     message_age(now, row.created_at), escape_for_terminal(row.body));
}

int send_tool(std::string_view to_id, std::string_view body,
              const std::optional<std::string>& from_id, const ToolOutput& output,
              const std::optional<std::string>& given_id,
              std::optional<std::chrono::seconds> wait) {
  constexpr std::string_view kTool = "send";
  if (given_id && !is_valid_message_id(*given_id)) {
    return usage_error(kTool, fmt::format("an --id is 1 to {} bytes of text without control "
                                          "characters",
                                          kMaxMessageIdBytes));
  }
  if (given_id && is_alarm_message_id(*given_id)) {
    return usage_error(kTool, fmt::format("an --id may not begin with \"{}\", which names fired "
                                          "alarms",
                                          kAlarmMessageIdPrefix));
  }
  if (const std::string problem = murl_id_problem(to_id); !problem.empty()) {
    return usage_error(kTool, fmt::format("invalid recipient id: {}", problem));
  }
  if (from_id) {
    if (const std::string problem = murl_id_problem(*from_id); !problem.empty()) {
      return usage_error(kTool, fmt::format("invalid sender id: {}", problem));
    }
  }
  std::string text(body);
  if (body == kBodyFromStdin) {
    auto input = platform::read_standard_input();
    if (!input) {
      return fatal_error(kTool,
                         fmt::format("cannot read standard input: {}", input.error().message()));
    }
    text = std::move(*input);
  }
  if (!is_valid_utf8(text)) return usage_error(kTool, "the body is not valid UTF-8");
  if (text.empty() && !output.allow_empty) {
    return usage_error(kTool, "the body is empty (--allow-empty sends it anyway)");
  }
  // Without a sender the body goes out bare, so a body that begins with the
  // sender header would reach the recipient as a message from someone else.
  if (!from_id && text.starts_with(kReplyToPrefix)) {
    return usage_error(
        kTool, fmt::format("a body without --from may not begin with \"{}\"", kReplyToPrefix));
  }
  // Spooling makes the perch, so whether a listener (or, for an agent on
  // another machine, the bridge) ever ran is asked first.
  const bool remote = parse_remote_address(to_id).has_value();
  if (wait && remote) {
    return usage_error(kTool,
                       "--wait follows a message to a listener of this machine only: no word "
                       "of its printing comes back from another machine");
  }
  // A listener records itself in its perch when it starts, and the bridge
  // leaves its perch's lock file; a perch that only spooling made says that
  // none has run.
  const fs::path perch = perch_path(remote ? kBridgeId : to_id);
  const bool had_listener = entry_exists(remote ? owner_lock_in(perch) : info_in(perch));
  // Without --id each message gets a random one: a listener that read the
  // frame of a send that gave up then prints it once with its spooled copy.
  const std::string message_id = given_id.value_or(random_hex_token());
  const auto delivered = deliver_with_receipt(to_id, from_id.value_or(""), text, message_id);
  if (!delivered) {
    return fatal_error(kTool, fmt::format("the message to {} was neither delivered nor spooled: {}",
                                          to_id, delivered.error()));
  }
  const DeliveryOutcome* outcome = &delivered->outcome;
  const std::string_view said = *outcome == DeliveryOutcome::direct        ? "delivered"
                                : *outcome == DeliveryOutcome::relayed     ? "relayed"
                                : *outcome == DeliveryOutcome::unconfirmed ? "unconfirmed"
                                                                           : "spooled";
  if (*outcome == DeliveryOutcome::unconfirmed) {
    print_error(fmt::format("murl {}: {}\n", kTool, kNotConfirmedText));
  } else {
    print_error(fmt::format("{}\n", said));
  }
  // Said at every send while none has run, as --json says it: a perch that
  // only earlier sends made is no sign of a listener.
  if (!had_listener && remote) {
    print_error("no bridge has run here; the message waits for when one does (murl bridge)\n");
  } else if (!had_listener) {
    print_error(fmt::format("no listener has run as '{}'; queued for when one does\n",
                            escape_for_terminal(to_id)));
  }
  // The listener's own word is enough; else its spool tells when it has
  // printed the message, from the spool or from a frame it had stored.
  std::optional<bool> printed;
  if (wait) {
    printed = delivered->receipt == Receipt::printed ||
              wait_until_printed(to_id, message_id, std::chrono::steady_clock::now() + *wait);
    if (*printed) {
      print_error("printed\n");
    } else {
      print_error(
          fmt::format("still queued after {}s: it stays queued until the listener of "
                      "'{}' prints it\n",
                      wait->count(), escape_for_terminal(to_id)));
    }
  }
  if (output.json) {
    Json record = Json::object();
    record["outcome"] = said;
    record["id"] = message_id;
    record["to"] = to_id;
    record["recipient_has_run"] = had_listener;
    record["receipt"] = delivered->receipt ? Json(receipt_word(*delivered->receipt)) : Json();
    if (printed) record["printed"] = *printed;
    if (!write_json(record)) return fatal_error(kTool, "cannot write to standard output");
  }
  if (printed) return *printed ? kExitOk : kExitNotConfirmed;
  return *outcome == DeliveryOutcome::unconfirmed ? kExitNotConfirmed : kExitOk;
}

int alarm_tool(std::string_view murl_id, std::string_view when, std::string_view message, bool past,
               const ToolOutput& output, const AlarmRule& rule) {
  constexpr std::string_view kTool = "alarm";
  if (const std::string problem = murl_id_problem(murl_id); !problem.empty()) {
    return usage_error(kTool, fmt::format("invalid murl_id: {}", problem));
  }
  if (!is_valid_utf8(message)) return usage_error(kTool, "the message is not valid UTF-8");
  if (message.empty() && !output.allow_empty) {
    return usage_error(kTool, "the message is empty (--allow-empty sets it anyway)");
  }
  // A zone the system cannot read is never taken for UTC without a word.
  if (const auto ignored = platform::ignored_time_zone()) {
    print_error(fmt::format("murl alarm: {}\n", *ignored));
  }
  const std::int64_t now = now_secs();
  // A recurring alarm without a time comes first one span from now, or at
  // the next time its clock shows.
  const std::string first = !when.empty()         ? std::string(when)
                            : rule.every_secs > 0 ? fmt::format("+{}", rule.every_secs)
                                                  : rule.daily;
  const auto epoch = parse_alarm_when(first, now);
  if (!epoch) return usage_error(kTool, epoch.error());
  if (!past && *epoch < now - kPastGraceSeconds) {
    return usage_error(kTool, fmt::format("\"{}\" is {} ({}); give --past to set it anyway",
                                          escape_for_terminal(when), relative_text(*epoch, now),
                                          local_due_text(*epoch)));
  }
  const auto written = try_create_alarm(murl_id, *epoch, message, kAlarmLockWait, rule);
  if (!written) {
    return fatal_error(kTool, fmt::format("the alarm was not written: {}", written.error()));
  }
  if (written->damaged_kept_at) {
    print_error(fmt::format(
        "murl alarm: the pulse file was not a JSON array; it is kept as {} and the new file "
        "holds only this alarm\n",
        platform::path_to_utf8(*written->damaged_kept_at)));
  }
  const PulseEntry entry{*epoch, std::string(message), written->id, rule};
  print_error(fmt::format("alarm {} for {} due {}, {} (epoch {}){}\n", alarm_short_id(entry),
                          murl_id, local_due_text(*epoch), relative_text(*epoch, now_secs()),
                          *epoch, rule.recurs() ? ", then " + rule_text(rule) : ""));
  if (output.json) {
    Json record = Json::object();
    record["id"] = alarm_short_id(entry);
    record["epoch"] = *epoch;
    record["due"] = local_iso_time(*epoch).value_or("");
    put_rule_json(record, rule);
    if (!write_json(record)) return fatal_error(kTool, "cannot write to standard output");
  }
  return kExitOk;
}

int peek_tool(std::string_view murl_id, bool json) {
  constexpr std::string_view kTool = "peek";
  if (const std::string problem = murl_id_problem(murl_id); !problem.empty()) {
    return usage_error(kTool, fmt::format("invalid murl_id: {}", problem));
  }
  // Opening a spool creates it, and the home and perch with it: an identity
  // that never had one is answered from the file system alone.
  if (!entry_exists(spool_in(perch_path(murl_id)))) {
    if (json && !write_output("[]\n")) return fatal_error(kTool, "cannot write to standard output");
    return kExitOk;
  }
  const auto rows = peek_undelivered(murl_id, murlery_dir());
  if (!rows) {
    return fatal_error(
        kTool, fmt::format("cannot read the spool of {}: {}", murl_id, to_string(rows.error())));
  }
  const std::int64_t now = now_epoch_seconds();
  std::string lines;
  if (json) {
    Json array = Json::array();
    for (const SpoolRow& row : *rows) {
      Json message = Json::object();
      message["row"] = row.id;
      message["from"] = row.from_id;
      message["age"] = message_age(now, row.created_at);
      message["body"] = row.body;
      array.push_back(std::move(message));
    }
    lines = array.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  for (const SpoolRow& row : json ? std::vector<SpoolRow>{} : *rows) lines += peek_line(row, now);
  if (!write_output(lines)) return fatal_error(kTool, "cannot write to standard output");
  return kExitOk;
}

}  // namespace kiv
