#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv {

/// A condition that leaves the listener without its files. It carries the
/// system's fixed message and the operating system's description of the
/// cause, and is caught only at the top of a thread.
class FatalError : public std::runtime_error {
 public:
  FatalError(std::string message, std::string description);

  /// The fixed message, e.g. "Failed to create murlery directory".
  const std::string& message() const { return message_; }
  /// The operating system's description of the cause (may be empty).
  const std::string& description() const { return description_; }

 private:
  std::string message_;
  std::string description_;
};

/// Throws FatalError with `message` and the description of `ec`.
[[noreturn]] void fail_fatal(std::string_view message, const std::error_code& ec);
/// Throws FatalError with `message` and a free-text description.
[[noreturn]] void fail_fatal(std::string_view message, std::string_view description);

/// The kinds of I/O error that the system tells apart.
enum class IoErrorKind {
  invalid_data,    // the bytes break the format (a frame too large, bad UTF-8)
  unexpected_eof,  // the stream ended before the announced bytes
  write_zero,      // the stream accepted no bytes
  timed_out,       // a deadline passed
  no_descriptors,  // the process or the system has no file descriptor left
  other,           // any other error of the operating system
};

/// A returned I/O error: its kind and a readable message.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;

  static IoError from_errno(int err);
  static IoError from_code(const std::error_code& ec);
};

/// Readable name of an I/O error kind ("InvalidData", ...).
std::string_view io_error_kind_name(IoErrorKind kind);
/// "<kind>: <message>".
std::string to_string(const IoError& err);

}  // namespace kiv
