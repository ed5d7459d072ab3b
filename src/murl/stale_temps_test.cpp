#include "murl/stale_temps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/murlery.h"
#include "common/test_support.h"
#include "murl/listener_test_support.h"
#include "murl/new_alarm.h"
#include "platform/path.h"

namespace kiv {
namespace {
namespace fs = std::filesystem;

// Catches: another id's temporaries taken for this one's (an id that begins
// with this one's pulse file name), and the pulse file, its lock or a
// damaged file kept aside taken for temporaries.
TEST(StaleTemps, NamesOfTemporariesAreToldApart) {
  const struct {
    const char* name;
    bool pulse_temp;
    bool info_temp;
  } cases[] = {
      {"a.json.123.0.tmp", true, false},
      {"a.json.tmp", true, false},
      {"a.json.5.json.123.0.tmp", false, false},
      {"a.json", false, false},
      {"a.json.lock", false, false},
      {"a.json.damaged-1700000000", false, false},
      {"a.json.1.tmp", false, false},
      {"a.json..0.tmp", false, false},
      {"b.json.1.2.tmp", false, false},
      {".info.json.77-3-1700000000123456789.tmp", false, true},
      {".info.json.tmp", false, false},
      {"info.json", false, false},
      {".info.json.77-3.tmp", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_pulse_temp_name(c.name, "a.json"), c.pulse_temp) << c.name;
    EXPECT_EQ(is_info_temp_name(c.name, "info.json"), c.info_temp) << c.name;
  }
}

class StaleTempsTest : public testing::HomeTest {
 protected:
  const std::string id = "listener-a";

  static void make(const fs::path& path, bool old) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
};

// Catches: temporaries of a crashed writer kept for ever, and a temporary
// that a live writer is about to rename (young), another id's, or a file
// that is not a temporary at all removed.
TEST_F(StaleTempsTest, TheListenerClearsItsOwnOldTemporariesAtStartUp) {
  const fs::path pulses = pulse_dir();
  const fs::path perch = perch_dir(id);
  const fs::path old_pulse = pulses / platform::path_from_utf8(id + ".json.4242.7.tmp");
  const fs::path old_legacy = pulses / platform::path_from_utf8(id + ".json.tmp");
  const fs::path old_info = perch / ".info.json.4242-1-99.tmp";
  const fs::path old_status = perch / ".status.4242-2-98.tmp";
  const fs::path young_pulse = pulses / platform::path_from_utf8(id + ".json.4242.8.tmp");
  const fs::path other_id = pulses / "other.json.4242.7.tmp";
  const fs::path damaged = pulses / platform::path_from_utf8(id + ".json.damaged-5");
  for (const auto& path : {old_pulse, old_legacy, old_info, old_status, other_id, damaged}) {
    make(path, true);
  }
  make(young_pulse, false);

  ListenerOptions options = testing::quick_options();
  options.exit_after_secs = 0;
  const auto ending = testing::ListenerThread(options).join();
  ASSERT_TRUE(ending.has_value());
  for (const auto& gone : {old_pulse, old_legacy, old_info, old_status}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const auto& kept : {young_pulse, other_id, damaged}) EXPECT_TRUE(fs::exists(kept)) << kept;
}

}  // namespace
}  // namespace kiv
