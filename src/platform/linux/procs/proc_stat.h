// Reading /proc/PID/stat, apart from the walk over /proc so that it can be tried on any text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelqo_desktop_lib::platform::processes {

// The parent id: the fourth field, after the name in parentheses (which may hold anything, ")"
// included). None when the text ends before it or it is no number.
std::optional<std::uint32_t> parent_of_stat(std::string_view stat);

}  // namespace zelqo_desktop_lib::platform::processes
