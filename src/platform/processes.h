// A snapshot of the running processes: each one's parent and its executable's name, spelled as
// the meeting applications' table spells it ("zoom.exe"), so that application ids stay the same
// on every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelqo_desktop_lib::platform::processes {

struct ProcessInfo {
  std::string exe_name;
  std::uint32_t parent_id = 0;  // 0 when it has none
};

using ProcessSnapshot = std::unordered_map<std::uint32_t, ProcessInfo>;

// None when the process list cannot be read at all.
std::optional<ProcessSnapshot> process_snapshot();

std::uint32_t current_process_id();

// An executable's base name as the applications' table spells it.
std::string table_name(std::string_view base);

}  // namespace zelqo_desktop_lib::platform::processes
