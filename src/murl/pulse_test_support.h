// pulse_test_support: comparing pulse files whose alarms carry random ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "murl/new_alarm.h"

namespace kiv::testing {

/// The alarms with their ids left out, to compare with alarms written out
/// by hand.
std::vector<PulseEntry> without_ids(std::vector<PulseEntry> entries);

/// `text` with the value of every "id" member that is an alarm's id (see
/// PulseEntry::id) written as "<id>".
std::string ids_masked(std::string_view text);

}  // namespace kiv::testing
