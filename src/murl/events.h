// events: the EVENT lines in which the listener hands messages to its agent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/std_output.h"

namespace kiv {

// What the listener hands to its agent reaches it as lines on standard
// output, each one element: an EVENT, or, for an EVENT longer than a line may
// be, a run of EVENT-PART lines that together carry it. No line ever holds a
// line feed or a carriage return of its own.

/// The longest line deliver_event prints.
inline constexpr std::size_t kMaxEventLineBytes = 400;

/// Marks a message that only the listener itself may show its agent.
inline constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";

/// An element "<EVENT attributes>content</EVENT>".
struct ParsedEvent {
  std::string name;
  std::string attributes;
  std::string content;
};

/// Prints the message from `from_id` to listener `murl_id` as
/// render_event_lines gives it, each line written out whole as soon as it is
/// made. Says whether every line went out; when the output is full and the
/// flag of `watch` is raised, or the output is closed, it stops part way.
platform::OutputOutcome deliver_event(std::string_view murl_id, std::string_view from_id,
                                      std::string_view body,
                                      platform::OutputWatch* watch = nullptr);

/// Writes `lines` (as render_event_lines gives them) as deliver_event does.
platform::OutputOutcome write_event_lines(std::vector<std::string> lines,
                                          platform::OutputWatch* watch = nullptr);

/// The lines deliver_event prints (none for a working-perch notice from
/// another sender): the body itself when it is one EVENT line, an alarm EVENT
/// for the listener's own alarm text, else a message EVENT; split to
/// kMaxEventLineBytes.
std::vector<std::string> render_event_lines(std::string_view murl_id, std::string_view from_id,
                                            std::string_view body);

/// The body to print or store for a message whose sender did not prove it is
/// this user's. A message that names a sender becomes the message EVENT
/// that carries it with unproven="true" before the name, so that the agent
/// cannot take the claimed name for a proven one. Of one that names none,
/// what would not show as a message EVENT (EVENT text such as an alarm or a
/// file drop) becomes the message EVENT that carries it, so that no other
/// process can make the agent see an event that did not happen. Such a body
/// is one EVENT line and shows the same once drained from the spool. Other
/// bodies are returned as they are.
std::string body_of_unproven(std::string_view from_id, std::string_view body);

/// The body to print or store for a message that the bridge brings from
/// another machine, whose sender is "<id>@<host>": EVENT text in it becomes
/// the message EVENT that carries it, from that sender, so that no other
/// machine can make the agent see an event of this one. Other bodies are
/// returned as they are.
std::string body_from_another_machine(std::string_view from_id, std::string_view body);

/// Makes standard output line-buffered; the program calls it before it
/// prints anything.
void make_stdout_line_buffered();

/// Escapes & < > " as entities, then line feed as "&#10;" and every other
/// control character but the tab (C0, DEL, C1) as its numeric character
/// reference ("&#13;", "&#27;"): the result can stand inside a quoted
/// attribute on one line and carries nothing a terminal acts on.
std::string escape_attr(std::string_view text);

/// Escapes & < > " as entities, then line feed as "<br>" and every other
/// control character but the tab as escape_attr does: the result can stand
/// as content on one line.
std::string escape_text(std::string_view text);

/// Whether the body is one whole EVENT line: "<EVENT " ... "</EVENT>" with no
/// control character but the tab (so no line end).
bool is_event_text(std::string_view body);

/// The name, attribute text and content of an EVENT element, or none.
std::optional<ParsedEvent> parse_event(std::string_view text);

/// The event as lines of at most `max_bytes` bytes: itself when it fits (or
/// cannot be split), else EVENT-PART lines whose contents, joined in order,
/// give the event's content. Parts never cut a UTF-8 character.
std::vector<std::string> split_event(std::string_view event, std::size_t max_bytes);

/// A fresh id for the parts of one split event: 8 lowercase hex digits.
std::string new_part_id();

/// The EVENT announcing a file dropped into a project.
std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view from_id);

}  // namespace kiv
