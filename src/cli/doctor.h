#pragma once

#include <string>
#include <vector>

namespace kiv {

// murl doctor: what in the home would make a listener, a sender or an alarm
// go wrong, each with the command that mends it. It only reads.

/// One problem found: which check found it, what is wrong, and the command
/// (or step) that mends it.
struct DoctorFinding {
  std::string check;
  std::string problem;
  std::string mend;
};

/// Every problem of the home: its directories and perches when another user
/// owns or may write them, perches whose ready marker outlived their
/// listener, registry rows of ended processes, damaged or oversized pulse
/// files and the damaged copies kept beside them, spools that fail SQLite's
/// quick check, temporary files that crashed writers left, running
/// listeners that take frames without proof, a plug-in record that names
/// no program a hand-off could start (missing, not executable, or one that
/// others may replace); messages for other machines while no bridge runs,
/// a bridge that reaches no server, and one whose oldest message has long
/// waited for its receipt. Creates nothing.
std::vector<DoctorFinding> examine_home();

/// murl doctor: prints each finding ("<check>: <problem>; mend: <mend>") or,
/// with `json`, {"problems": [{check, problem, mend}...]}; kExitFailure when
/// it found one, kExitOk when none.
int doctor_tool(bool json);

}  // namespace kiv
