#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/sqlite.h"

namespace kiv {

// The agent registry is the SQLite file .registry in the murlery, shared by
// every listener of the user: one row per listener that has bound its
// endpoint (id, address "127.0.0.1:<port>", pid, start stamp). It is
// advisory: a sender whose lookup fails goes to the spool as if the id had
// no row. The lookups give the error all the same, so that no caller takes
// a registry it cannot read for an id without a row. Every operation opens
// its own connection and closes it before it returns.

/// Opens (creating owner-only if missing) the registry in `murlery`, which
/// must exist, with the table `agents` in place.
Result<SqliteConnection, StoreError> open_registry(const std::filesystem::path& murlery);

/// Records `murl_id` at `address` with this process's id and the local time
/// stamp, replacing its earlier row and any other id's row at that address.
/// The row has no token.
Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        const std::filesystem::path& murlery);

/// register_agent that also records the listener's per-run `token` (empty:
/// none), the secret with which it signs its answers to senders. Only the
/// user can read it: the file is owner-only in an owner-only directory.
Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        std::string_view token,
                                        const std::filesystem::path& murlery);

/// What a listener that takes senders' proofs records about senders without
/// one: it takes them (open) or refuses them (strict).
inline constexpr std::string_view kPeersOpen = "open";
inline constexpr std::string_view kPeersStrict = "strict";

/// register_agent that also records `peers` (kPeersOpen or kPeersStrict;
/// empty: none, a listener that takes no proofs).
Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        std::string_view token, std::string_view peers,
                                        const std::filesystem::path& murlery);

/// What a listener that reads the challenge opening records in its row, so
/// that a sender knows to ask it for a challenge: a listener without it
/// would never send one.
inline constexpr std::string_view kOpeningChallenge = "challenge";

/// register_agent that also records the `opening` this listener reads
/// (kOpeningChallenge; empty: none, a listener that predates it).
Result<void, StoreError> register_agent(std::string_view murl_id, std::string_view address,
                                        std::string_view token, std::string_view peers,
                                        std::string_view opening,
                                        const std::filesystem::path& murlery);

/// One registry row as a sender needs it.
struct AgentRow {
  std::string address;
  std::optional<std::uint32_t> pid;    // none when the value is not a 32-bit process id
  std::optional<std::string> token;    // none: a listener that answers nothing
  std::optional<std::string> peers;    // none: a listener that takes no proofs
  std::optional<std::string> opening;  // none: a listener that asks no challenge
};

/// The row of `murl_id`, or none when it has none or its address is not
/// text; the error when the registry cannot be read.
Result<std::optional<AgentRow>, StoreError> lookup_agent(std::string_view murl_id,
                                                         const std::filesystem::path& murlery);

/// The registered address of `murl_id`, or none when it has none (or not as
/// text); the error when the registry cannot be read.
Result<std::optional<std::string>, StoreError> lookup_agent_address(
    std::string_view murl_id, const std::filesystem::path& murlery);

/// The registered process id of `murl_id`, or none when it has none or the
/// value is not a 32-bit process id; the error when the registry cannot be
/// read.
Result<std::optional<std::uint32_t>, StoreError> lookup_agent_pid(
    std::string_view murl_id, const std::filesystem::path& murlery);

/// Deletes the row of `murl_id`; an id without a row is success.
Result<void, StoreError> remove_agent(std::string_view murl_id,
                                      const std::filesystem::path& murlery);

/// Deletes the row of murl_id only while it still holds this pid and address
/// (a listener withdrawing its own row).
Result<void, StoreError> remove_agent_if_owned(std::string_view murl_id, std::uint32_t pid,
                                               std::string_view address,
                                               const std::filesystem::path& murlery);

/// Deletes the row of murl_id only while it still holds this pid (a sender
/// removing a dead listener's row).
Result<void, StoreError> remove_agent_if_pid(std::string_view murl_id, std::uint32_t pid,
                                             const std::filesystem::path& murlery);

}  // namespace kiv
