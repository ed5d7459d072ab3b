/*
 * Renders a CLI11 command tree as text, either a roff manual page or a completion script for bash,
 * zsh or fish, and matches a mistyped word against a list of names. The renderers share one set of
 * filters, so a command or named option in the empty group stays out of all of them. Text is
 * treated in a fixed order: line feeds are joined first, then the target's own escapes are added,
 * and shell quoting comes last. Nothing is kept between calls.
 */
#include "cli/docs.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <vector>

#include "base/shell_text.h"

namespace kiv {
namespace {

// Commands a user reaches; a command in the empty group serves the build.
std::vector<const CLI::App*> visible_commands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

// An option that also has a positional name counts as positional, so the two lists never overlap
// and completions do not offer it.
std::vector<const CLI::Option*> named_options(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) {
    return !option->get_positional() && !option->get_group().empty();
  });
}

std::vector<const CLI::Option*> positionals(const CLI::App& command) {
  return command.get_options([](const CLI::Option* option) { return option->get_positional(); });
}

// A flag expects no items, and an option whose value may be left out has a minimum of 0, so
// neither is shown with a value.
bool takes_value(const CLI::Option& option) { return option.get_items_expected_min() > 0; }

// The text as roff prints it: a backslash is written "\e", a line that
// begins with a dot or an apostrophe is guarded by "\&", a hyphen is "\-".
std::string roff(std::string_view text) {
  std::string out;
  // The text itself counts as a line start. Mid-line the guard prints nothing, so callers may use
  // the result anywhere: ".x-y" becomes "\&.x\-y".
  bool line_start = true;
  for (const char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

// One line of an option's description: CLI11 breaks the help's lines where
// the text holds a line feed; the page joins them.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

std::string synopsis(const CLI::App& command) {
  std::string text = fmt::format("\\fBmurl {}\\fR", roff(command.get_name()));
  for (const CLI::Option* arg : positionals(command)) {
    // Passing true asks for the positional name, even where the option also has dashed ones.
    const std::string name = roff(arg->get_name(true));
    text +=
        arg->get_required() ? fmt::format(" \\fI{}\\fR", name) : fmt::format(" [\\fI{}\\fR]", name);
  }
  if (!named_options(command).empty()) text += " [\\fIoptions\\fR]";
  return text;
}

std::string option_heading(const CLI::Option& option) {
  // CLI11 stores names without their dashes, so they are added here. Font escapes stay outside
  // roff(), which would turn their backslashes into printed ones. Names o and out with type TEXT
  // give "\fB\-o\fR, \fB\-\-out\fR \fITEXT\fR".
  std::vector<std::string> names;
  for (const std::string& name : option.get_snames())
    names.push_back("\\fB\\-" + roff(name) + "\\fR");
  for (const std::string& name : option.get_lnames()) {
    names.push_back("\\fB\\-\\-" + roff(name) + "\\fR");
  }
  std::string heading = fmt::format("{}", fmt::join(names, ", "));
  if (takes_value(option)) heading += " \\fI" + roff(option.get_type_name()) + "\\fR";
  return heading;
}

// A footer keeps its layout: examples and tables are aligned by blanks.
std::string preformatted(std::string_view text) {
  std::string body(text);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // No footer gives no text at all, so callers can append the result without a check.
  if (body.empty()) return "";
  return ".PP\n.nf\n" + roff(body) + "\n.fi\n";
}

std::string command_section(const CLI::App& command) {
  // The quotes keep the synopsis, which holds blanks, as a single argument of .SS.
  std::string text = ".SS \"" + synopsis(command) + "\"\n" + roff(command.get_description()) + "\n";
  for (const CLI::Option* arg : positionals(command)) {
    text += fmt::format(".TP\n\\fI{}\\fR\n{}\n", roff(arg->get_name(true)),
                        roff(one_line(arg->get_description())));
  }
  for (const CLI::Option* option : named_options(command)) {
    // The page's own synopsis already shows --help for every command. Only an option whose sole
    // long name is "help" is skipped.
    if (option->get_lnames() == std::vector<std::string>{"help"}) continue;
    text += fmt::format(".TP\n{}\n{}\n", option_heading(*option),
                        roff(one_line(option->get_description())));
  }
  return text + preformatted(command.get_footer());
}

std::vector<std::string> option_words(const CLI::App& command) {
  std::vector<std::string> words;
  for (const CLI::Option* option : named_options(command)) {
    for (const std::string& name : option->get_lnames()) words.push_back("--" + name);
    for (const std::string& name : option->get_snames()) words.push_back("-" + name);
  }
  return words;
}

std::string bash_script(const CLI::App& app) {
  std::vector<std::string> commands;
  std::string cases;
  for (const CLI::App* command : visible_commands(app)) {
    commands.push_back(command->get_name());
    cases += fmt::format("    {}) words={} ;;\n", command->get_name(),
                         shell_quoted(fmt::format("{}", fmt::join(option_words(*command), " "))));
  }
  // Doubled braces come out of fmt as single ones. The first word completes to a command; later
  // words complete only when they begin with a hyphen. In other cases the function returns with no
  // replies, and "-o default" lets bash fall back to file names.
  return fmt::format(
      "# bash completion for murl\n"
      "_murl() {{\n"
      "  local cur=${{COMP_WORDS[COMP_CWORD]}} words\n"
      "  if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
      "    words={}\n"
      "  else\n"
      "    case ${{COMP_WORDS[1]}} in\n"
      "{}"
      "    *) words='' ;;\n"
      "    esac\n"
      "    case $cur in -*) ;; *) return ;; esac\n"
      "  fi\n"
      "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
      "}}\n"
      "complete -o default -F _murl murl\n",
      shell_quoted(fmt::format("{} --help --version", fmt::join(commands, " "))), cases);
}

// zsh's descriptions end at "]" and its command list splits at ":".
std::string zsh_text(std::string_view text) {
  std::string out;
  for (const char c : one_line(text)) {
    // These backslashes are for zsh's completion functions, not for its parser, so they must be in
    // place before shell_quoted wraps the text.
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_script(const CLI::App& app) {
  std::string commands;
  std::string cases;
  for (const CLI::App* command : visible_commands(app)) {
    // The colon that joins name and description stays bare, since _describe splits there; those
    // inside the description are escaped.
    commands += "    " +
                shell_quoted(command->get_name() + ":" + zsh_text(command->get_description())) +
                "\n";
    std::string arguments;
    for (const CLI::Option* option : named_options(*command)) {
      for (const std::string& name : option->get_lnames()) {
        std::string argument = "--" + name + "[" + zsh_text(option->get_description()) + "]";
        // The second field is the message shown for the value. The lone blank after the last colon
        // is an action that offers no matches.
        if (takes_value(*option)) argument += ":" + zsh_text(option->get_type_name()) + ": ";
        arguments += " " + shell_quoted(argument);
      }
    }
    cases +=
        fmt::format("    {}) _arguments{} '*: :_default' ;;\n", command->get_name(), arguments);
  }
  // The command list is handled while CURRENT is still 2. After that, "shift words" and the
  // decrement go together: they drop "murl", so that the command becomes words[1] and _arguments
  // counts from it.
  return fmt::format(
      "#compdef murl\n"
      "_murl() {{\n"
      "  local -a commands\n"
      "  commands=(\n"
      "{}"
      "  )\n"
      "  if (( CURRENT == 2 )); then\n"
      "    _describe 'murl command' commands\n"
      "    return\n"
      "  fi\n"
      "  shift words\n"
      "  (( CURRENT-- ))\n"
      "  case $words[1] in\n"
      "{}"
      "  esac\n"
      "}}\n"
      "_murl \"$@\"\n",
      commands, cases);
}

std::string fish_script(const CLI::App& app) {
  // The first line turns file names off for murl; commands are then offered until one is typed,
  // and options only after their own command.
  std::string text = "# fish completion for murl\ncomplete -c murl -f\n";
  for (const CLI::App* command : visible_commands(app)) {
    text += fmt::format("complete -c murl -n __fish_use_subcommand -a {} -d {}\n",
                        command->get_name(), shell_quoted(one_line(command->get_description())));
  }
  for (const CLI::App* command : visible_commands(app)) {
    for (const CLI::Option* option : named_options(*command)) {
      for (const std::string& name : option->get_lnames()) {
        text += fmt::format("complete -c murl -n {} -l {}{} -d {}\n",
                            shell_quoted("__fish_seen_subcommand_from " + command->get_name()),
                            name, takes_value(*option) ? " -r" : "",
                            shell_quoted(one_line(option->get_description())));
      }
    }
  }
  return text;
}

}  // namespace

std::string man_page(const CLI::App& app, std::string_view version) {
  std::string text = fmt::format(
      ".TH MURL 1 \"\" \"kiv {}\" \"User Commands\"\n"
      ".SH NAME\n"
      "murl \\- the kiv listener, and tools to reach it\n"
      ".SH SYNOPSIS\n"
      "\\fBmurl\\fR \\fIcommand\\fR [\\fIarguments\\fR] [\\fIoptions\\fR]\n"
      ".br\n"
      "\\fBmurl\\fR \\fIcommand\\fR \\fB\\-\\-help\\fR\n"
      ".br\n"
      "\\fBmurl \\-\\-version\\fR\n"
      ".SH DESCRIPTION\n"
      "{}\n",
      roff(version), roff(one_line(app.get_description())));
  text += preformatted(app.get_footer());
  text += ".SH COMMANDS\n";
  for (const CLI::App* command : visible_commands(app)) text += command_section(*command);
  return text;
}

std::optional<std::string> close_match(std::string_view word,
                                       const std::vector<std::string>& names) {
  // Edits between two words, a swap of neighbours counting once.
  const auto distance = [](std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i bytes of a and the first j of b; row 0 and
    // column 0 are pure insertions or deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
        // For "sned" and "send", at i = j = 3 the last two letters are crossed, so the cost is
        // d[1][1] + 1 = 1 instead of two changes.
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[a.size()][b.size()];
  };
  // Four letters allow 1 edit, six allow 2, ten allow 3.
  const std::size_t near_enough = std::max<std::size_t>(1, word.size() / 3);
  std::optional<std::string> best;
  // Starting one past the limit keeps farther names out of best. A name at exactly this distance
  // may set tie, but the first near one clears it.
  std::size_t best_distance = near_enough + 1;
  bool tie = false;
  for (const std::string& name : names) {
    const std::size_t d = distance(word, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
      tie = false;
    } else if (d == best_distance) {
      // A repeated name ties with itself, so names should be distinct.
      tie = true;
    }
  }
  if (best && !tie) return best;
  std::optional<std::string> prefixed;
  for (const std::string& name : names) {
    // Reached on a tie too, not only when nothing is near. "canc" is 2 edits from "cancel", over
    // its limit of 1, and is found here.
    if (word.size() >= 2 && name.starts_with(word)) {
      if (prefixed) return std::nullopt;
      prefixed = name;
    }
  }
  return prefixed;
}

// Names match exactly, case included. kCompletionShells is a separate list, so a shell added here
// must be added there as well.
std::optional<std::string> completion_script(const CLI::App& app, std::string_view shell) {
  if (shell == "bash") return bash_script(app);
  if (shell == "zsh") return zsh_script(app);
  if (shell == "fish") return fish_script(app);
  return std::nullopt;
}

}  // namespace kiv
