#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/result.h"
#include "platform/owner_lock.h"

namespace kiv {

// One live listener per perch. A running listener holds an exclusive lock
// on the perch's lock file, which names its pid; the system releases the
// lock when the listener's process ends, however it ends. Listeners of older
// versions hold no lock: for them the pid in info.json is all there is.

/// A listener that holds a perch's lock, and the pid its lock file names
/// (none while the holder has not written it yet).
struct PerchOwner {
  std::optional<std::uint32_t> pid;
};

/// The running owner of the perch directory `perch`, or none when no
/// listener holds its lock (or the lock cannot be looked at). Creates
/// nothing; takes a free lock only for a moment.
std::optional<PerchOwner> perch_owner(const std::filesystem::path& perch);

/// The pid that the perch's lock file names, or none.
std::optional<std::uint32_t> owner_lock_pid(const std::filesystem::path& perch);

/// The order of a start: the system's monotonic clock in nanoseconds when it
/// began, the same for every process of the machine. A later start has a
/// greater order; a takeover request of an earlier start than the owner's
/// own is ignored, so that the newest forced start wins.
std::int64_t start_order_now();

/// Takes the perch's lock for the process `pid`, trying again for at most
/// `wait`, and writes the pid into the lock file (and, on a line of its own
/// after it, the start's `order` when given). None when someone else held it
/// all that time; an error when the lock file cannot be opened or locked.
/// The perch directory must exist.
Result<std::optional<platform::OwnerLock>, std::error_code> take_perch_ownership(
    const std::filesystem::path& perch, std::uint32_t pid, std::chrono::milliseconds wait,
    std::optional<std::int64_t> order = std::nullopt);

/// The start order that the perch's lock file names, or none.
std::optional<std::int64_t> owner_lock_order(const std::filesystem::path& perch);

/// A takeover request: the requester's token, its pid and its start order
/// when the token names them.
struct TakeoverRequest {
  std::string token;
  std::optional<std::uint32_t> pid;
  std::optional<std::int64_t> order;
};

/// A new token for a request of the process `pid`, whose start has the order
/// `order` ("<pid>-<order>.<count>"): unique within the process and across
/// processes.
std::string new_takeover_token(std::uint32_t pid, std::int64_t order = start_order_now());

/// Writes the takeover request `token` into the perch; the outcome is
/// returned, and a missing perch is not created.
std::error_code write_takeover_request(const std::filesystem::path& perch,
                                       const std::string& token);

/// The request standing at `request_path` (the perch's takeover_request_in),
/// or none.
std::optional<TakeoverRequest> read_takeover_request(const std::filesystem::path& request_path);

/// Deletes the perch's request, ignoring failure.
void clear_takeover_request(const std::filesystem::path& perch);

}  // namespace kiv
