// The project-name update on any info.json content and names: it never
// breaks a record that it can read, and every name it writes reads back.

#include <algorithm>

#include "common/info_record.h"
#include "common/murlery.h"
#include "common/project.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "platform/fs.h"

using namespace kiv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Called for its effect: KIV_HOME has to be set before info_path is asked for a path.
  fuzz::scratch_home();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The record, then NUL-separated names.
  const auto parts = fuzz::split_at_nul(input);
  const std::string_view record = parts.first;
  std::string_view rest = parts.second;
  std::vector<std::string> names;
  // A remainder of b, NUL, NUL, c gives the names "b", "" and "c"; a NUL at the very end adds no
  // empty name.
  while (!rest.empty()) {
    auto [name, tail] = fuzz::split_at_nul(rest);
    names.emplace_back(name);
    rest = tail;
  }
  const auto path = info_path("fuzz");
  fuzz::put_file(path, record);
  // Parsed from the input itself, so the verdict does not depend on what the update did to the
  // file.
  const auto before = parse_strict_json(record);
  const bool was_object = before && before->is_object();
  record_project_names("fuzz", names);
  auto text = platform::read_file(path);
  // A failed read counts as empty text, so it breaks one of the checks below unless the record was
  // empty too.
  const std::string after = text ? *text : std::string();
  if (!was_object) {
    fuzz::require(after == record, "a record that cannot be read is left alone");
    return 0;
  }
  const auto doc = parse_strict_json(after);
  fuzz::require(doc && doc->is_object(), "the updated record still reads");
  // An unchanged record may lack project_history, and at() throws on a missing key.
  if (after == record) return 0;
  const auto& history = doc->at("project_history");
  fuzz::require(history.is_array(), "the history is a list");
  for (const auto& name : names) {
    const bool found = std::any_of(history.begin(), history.end(), [&](const auto& element) {
      return element.is_string() && element.template get<std::string>() == name;
    });
    fuzz::require(found, "every name given is in the history");
  }
  return 0;
}
