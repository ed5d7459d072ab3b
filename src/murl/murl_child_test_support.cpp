/*
 * Starts the built murl program for tests and gathers what it writes in scratch files. A tool run
 * blocks until the program ends, while a background program is watched by reading its files again
 * until a condition holds or time runs out. A piped standard output is copied into the same kind
 * of file by a thread, so the watching methods work alike for files and pipes. The test's thread
 * and the copier share three atomic flags: one says the program was seen ending, one tells the
 * copier to give up, and one says the copy is done.
 */
#include "murl/murl_child_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/murlery.h"
#include "common/sqlite.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "platform/path.h"

namespace kiv::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long a listener has to honour its stop request before it is killed,
// and how long a run of a tool may take.
constexpr auto kStopBound = 5s;
constexpr auto kToolBound = 60s;
// How long the copy of a piped output may go on after the program ended
// (a successor that inherited the pipe may hold it open).
constexpr auto kCopyBound = 2s;
constexpr auto kCopyStep = 100ms;

// The counter is shared by the whole process, so runs that use one scratch directory do not
// overwrite each other's files: a first run_murl takes murl-0-in, murl-1-out and murl-2-err.
fs::path scratch_file(const fs::path& scratch, std::string_view what) {
  static std::atomic<int> counter{0};
  return scratch / platform::path_from_utf8(fmt::format("murl-{}-{}", counter++, what));
}

platform::ChildOptions murl_options(const fs::path& home, const std::vector<std::string>& args) {
  platform::ChildOptions options;
  options.program = built_program("murl");
  options.args = args;
  options.extra_env = {{"KIV_HOME", home.string()}};
  return options;
}

// The stop file of the listener that `murl args...` runs, if it runs one.
std::optional<fs::path> stop_file_of(const fs::path& home, const std::vector<std::string>& args) {
  // The id is taken from the second argument, so it must directly follow "poll"; an option put
  // between them would be read as the id. `send bob hi` gives none, and stop() then kills without
  // asking.
  if (args.size() < 2 || args[0] != "poll") return std::nullopt;
  return home / kMurleryName / platform::path_from_utf8(args[1]) / kStopName;
}

}  // namespace

MurlResult run_murl(const fs::path& scratch, const fs::path& home,
                    const std::vector<std::string>& args, std::string_view input,
                    const std::optional<std::string>& stdout_path) {
  const fs::path in = scratch_file(scratch, "in");
  const fs::path out = scratch_file(scratch, "out");
  const fs::path err = scratch_file(scratch, "err");
  // The temporary stream is closed at the end of this statement, so the input is complete on disk
  // before the child opens it.
  std::ofstream(in, std::ios::binary) << input;
  platform::ChildOptions options = murl_options(home, args);
  options.stdin_path = in;
  // With `stdout_path` the scratch file `out` gets nothing, so the caller has to read the output
  // from its own file and not from the result.
  options.stdout_path = stdout_path ? platform::path_from_utf8(*stdout_path) : out;
  options.stderr_path = err;
  auto child = platform::ChildProcess::start(options);
  if (!child) {
    ADD_FAILURE() << "cannot start murl: " << child.error();
    return MurlResult{-1, "", child.error()};
  }
  std::optional<int> code = child->wait_for(kToolBound);
  if (!code) ADD_FAILURE() << "murl did not end within " << kToolBound.count() << " s";
  // Ends a run that outlasted the bound before its files are read; its exit code is then given as
  // -1.
  child->kill();
  return MurlResult{code.value_or(-1), slurp(out), slurp(err)};
}

MurlProcess::MurlProcess(const fs::path& scratch, const fs::path& home, const fs::path& cwd,
                         const std::vector<std::string>& args, MurlStdout stdout_to, MurlAsk ask,
                         const std::vector<std::string>& launcher)
    : out_(scratch_file(scratch, "out")),
      err_(scratch_file(scratch, "err")),
      stop_file_(stop_file_of(home, args)),
      stdout_to_(stdout_to) {
  platform::ChildOptions options = murl_options(home, args);
  options.cwd = cwd;
  options.stdout_path = out_;
  options.stderr_path = err_;
  options.stdout_to_pipe = stdout_to != MurlStdout::file;
  // A program that a test stops must stay stopped whatever becomes of the
  // shell that started the tests: in the test's own group a hang-up and a
  // continue from the kernel would reach it once that shell ends.
  options.own_process_group = true;
  if (!launcher.empty()) {
    // The launcher's first word becomes the program and murl's path moves in among the arguments:
    // {"ip", "netns", "exec", "ns1"} with {"poll", "a", "msg"} runs ip with netns exec ns1 <murl>
    // poll a msg.
    std::vector<std::string> launched(launcher.begin() + 1, launcher.end());
    launched.push_back(platform::path_to_utf8(options.program));
    launched.insert(launched.end(), options.args.begin(), options.args.end());
    options.program = platform::path_from_utf8(launcher.front());
    options.args = std::move(launched);
  }
  if (ask == MurlAsk::termination && !kIsPosix) {
    // Only the name is chosen here. The file must not exist yet, since its creation is the
    // request; request_termination makes it.
    console_request_ = scratch_file(scratch, "press-ctrl-c");
    std::vector<std::string> helper_args = {platform::path_to_utf8(*console_request_),
                                            platform::path_to_utf8(options.program)};
    helper_args.insert(helper_args.end(), args.begin(), args.end());
    options.program = built_program("console_interrupt_helper");
    options.args = std::move(helper_args);
  }
  auto child = platform::ChildProcess::start(options);
  if (!child) {
    // The object stays usable without a child: err() gives the reason, pid() is 0 and wait()
    // returns -1 at once. Marking the copy as done keeps the waits for output from running into
    // their limit.
    ADD_FAILURE() << "cannot start murl: " << child.error();
    std::ofstream(err_, std::ios::binary) << child.error();
    copied_ = true;
    return;
  }
  // Must come before the thread starts, because copy_output uses child_ without a lock.
  child_.emplace(std::move(*child));
  if (options.stdout_to_pipe) {
    copier_ = std::thread([this] { copy_output(); });
  } else {
    copied_ = true;
  }
}

// The order matters: ended_ releases a copier that holds back an unread pipe, the copy then gets
// kCopyBound to finish, and only after that is it told to give up. The join has to come last but
// cannot be left out, as destroying a joinable std::thread terminates the process.
MurlProcess::~MurlProcess() {
  if (child_) stop();
  ended_ = true;
  if (!output_copied(kCopyBound)) give_up_copy_ = true;
  if (copier_.joinable()) copier_.join();
}

// Asks a listener to end as its own stop request does, then kills whatever
// still runs. The stop file can only be written once the listener has made
// its perch; a stop file that outlived the program is taken away, so that
// a later listener of the same id does not stop at once.
void MurlProcess::stop() {
  const auto give_up_asking = std::chrono::steady_clock::now() + kStopBound;
  // The wait is also the pause between two looks, so even a program that cannot be asked has 50 ms
  // to end by itself before the kill.
  while (!child_->wait_for(50ms)) {
    if (!stop_file_ || std::chrono::steady_clock::now() >= give_up_asking) {
      child_->kill();
      (void)child_->wait_for(std::chrono::hours(1));
      break;
    }
    if (!stop_written_ && fs::is_directory(stop_file_->parent_path())) {
      std::ofstream(*stop_file_).flush();
      stop_written_ = true;
    }
  }
  if (stop_written_) remove_file_quietly(*stop_file_);
}

void MurlProcess::copy_output() {
  std::ofstream out(out_, std::ios::binary);
  // Leaving the pipe unread lets it fill up, so the program can block on its writes. ended_ is set
  // by wait() or the destructor, not by kill().
  if (stdout_to_ == MurlStdout::unread) {
    while (!ended_ && !give_up_copy_) std::this_thread::sleep_for(10ms);
  }
  std::string first;  // what first_line has read so far
  while (!give_up_copy_) {
    auto got = child_->read_output(kCopyStep);
    if (!got) {
      out << "\n[cannot read the output pipe: " << got.error() << "]\n";
      break;
    }
    if (stdout_to_ == MurlStdout::first_line) {
      // A line may arrive in pieces, so they are gathered up to a line feed. From "one\ntw" the
      // feed is at 3 and the first 4 characters are written; if the pipe ends first, the partial
      // line is written as it is.
      first += got->data;
      if (const auto end = first.find('\n'); end != std::string::npos || got->ended) {
        out << first.substr(0, end == std::string::npos ? first.size() : end + 1);
        out.flush();
        // Closing this end is what makes the reader go away: the program's later writes find
        // nobody reading.
        child_->close_output();
        break;
      }
      continue;
    }
    out << got->data;
    // Tests read the file while the program runs, so each piece has to leave the stream's buffer
    // at once.
    out.flush();
    // Looked at after the write, since the last read can bring data together with the end.
    if (got->ended) break;
  }
  // Reached on every way out of the loop, a read error included, so that waiting threads are
  // released.
  copied_ = true;
}

bool MurlProcess::reader_done(std::chrono::milliseconds limit) const {
  return output_copied(limit);
}

// True means that the request was made, not that the program has ended; wait() tells that.
bool MurlProcess::request_termination() {
  if (!child_) return false;
  if (!console_request_) return child_->request_termination();
  if (ended_ || child_->wait_for(0ms)) return false;
  std::ofstream(*console_request_).flush();
  return true;
}

bool MurlProcess::output_copied(std::chrono::milliseconds limit) const {
  return eventually([&] { return copied_.load(); }, limit);
}

std::string MurlProcess::out() const { return slurp(out_); }
std::string MurlProcess::err() const { return slurp(err_); }
std::vector<std::string> MurlProcess::out_lines() const { return complete_lines(out()); }

bool MurlProcess::wait_for_out(std::string_view needle, std::chrono::milliseconds limit) const {
  // The whole file is read anew at each look, so a needle that was written in two pieces is still
  // found.
  return eventually([&] { return out().find(needle) != std::string::npos; }, limit);
}

bool MurlProcess::wait_for_err(std::string_view needle, std::chrono::milliseconds limit) const {
  return eventually([&] { return err().find(needle) != std::string::npos; }, limit);
}

bool MurlProcess::printed(std::string_view line, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const auto lines = out_lines();
        // Compares whole lines: "first" does not match a line "first message", nor a line whose
        // line feed is still to come.
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      },
      limit);
}

bool MurlProcess::printed_lines(std::size_t n, std::chrono::milliseconds limit) const {
  return eventually([&] { return out_lines().size() >= n; }, limit);
}

void MurlProcess::kill() {
  if (child_) child_->kill();
}

void MurlProcess::suspend() {
  if (child_) child_->suspend();
}

void MurlProcess::resume() {
  if (child_) child_->resume();
}

std::optional<int> MurlProcess::wait(std::chrono::milliseconds limit) {
  if (!child_) return -1;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<int> code = child_->wait_for(limit);
  if (!code) return std::nullopt;
  // Set before the wait for the copy: an unread pipe is copied only from here on, and the wait
  // would otherwise run out.
  ended_ = true;
  const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start);
  // The copy gets the time left, but at least kCopyBound: with a limit of 10 s and an end after
  // 9.5 s it has 2 s, not 0.5 s. The call can thus outlast its limit.
  if (!output_copied(std::max<std::chrono::milliseconds>(left, kCopyBound))) {
    ADD_FAILURE() << "the program ended, but its output pipe is still open";
  }
  return code;
}

// Keeps an unfinished last line: "a\nb" gives a and b, "a\n" gives just a, "\n" gives one empty
// line, and an empty text gives none.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Text after the last line feed is dropped: "a\nb" gives just a.
std::vector<std::string> complete_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

platform::ChildOptions traced_murl(const std::filesystem::path& trace, std::string_view calls,
                                   const std::vector<std::string>& args,
                                   const std::filesystem::path& home) {
  platform::ChildOptions options;
  options.program = kStracePath;
  // strace reads its own options up to the program's path; what is appended after it goes to murl.
  options.args = {"-f",
                  "-y",
                  "-o",
                  trace.string(),
                  "-e",
                  "trace=" + std::string(calls),
                  built_program("murl").string()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.extra_env = {{"KIV_HOME", home.string()}};
  return options;
}

// Gives -1 when the spool cannot be opened or queried, so that a failure is not mistaken for an
// empty spool.
std::int64_t spool_row_count(const fs::path& home, const std::string& murl_id) {
  const fs::path spool = home / kMurleryName / platform::path_from_utf8(murl_id) / kSpoolName;
  // Checked before the open, so that a missing spool is answered with 0 without touching the
  // database.
  if (!entry_exists(spool)) return 0;
  auto conn = SqliteConnection::open(spool);
  if (!conn) return -1;
  auto stmt = SqliteStatement::prepare(*conn, "SELECT COUNT(*) FROM messages");
  if (!stmt) return -1;
  auto row = stmt->step();
  if (!row || !*row) return -1;
  auto count = stmt->column_int64(0);
  return count ? *count : -1;
}

}  // namespace kiv::testing
