/*
 * Turns operating system failures into either a thrown FatalError or a returned IoError value. An
 * errno value is first wrapped as an error_code, so both ways of making an IoError share one
 * classification. The readable forms put a colon between the fixed part and the description.
 */
#include "base/error.h"

#include <fmt/format.h>

namespace kiv {
namespace {
std::string join_message(const std::string& message, const std::string& description) {
  if (description.empty()) return message;
  return message + ": " + description;
}
}  // namespace

// The base class is initialised first, so the joined text is built before the two strings are
// moved from.
FatalError::FatalError(std::string message, std::string description)
    : std::runtime_error(join_message(message, description)),
      message_(std::move(message)),
      description_(std::move(description)) {}

void fail_fatal(std::string_view message, const std::error_code& ec) {
  throw FatalError(std::string(message), ec.message());
}

void fail_fatal(std::string_view message, std::string_view description) {
  throw FatalError(std::string(message), std::string(description));
}

IoError IoError::from_errno(int err) {
  return from_code(std::error_code(err, std::generic_category()));
}

IoError IoError::from_code(const std::error_code& ec) {
  // Comparing with std::errc tests equivalence, not identity, so matching codes of the system
  // category are recognised too.
  if (ec == std::errc::timed_out) return {IoErrorKind::timed_out, ec.message()};
  if (ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system) {
    return {IoErrorKind::no_descriptors, ec.message()};
  }
  return {IoErrorKind::other, ec.message()};
}

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::invalid_data:
      return "InvalidData";
    case IoErrorKind::unexpected_eof:
      return "UnexpectedEof";
    case IoErrorKind::write_zero:
      return "WriteZero";
    case IoErrorKind::timed_out:
      return "TimedOut";
    case IoErrorKind::no_descriptors:
      return "OutOfDescriptors";
    case IoErrorKind::other:
      break;
  }
  return "Other";
}

std::string to_string(const IoError& err) {
  return fmt::format("{}: {}", io_error_kind_name(err.kind), err.message);
}

}  // namespace kiv
