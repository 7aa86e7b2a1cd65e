// What every call of the Windows backend answers until it is written.
#pragma once

#include <system_error>

namespace zelqo_desktop_lib::platform::windows {

inline constexpr const char* kNotAvailable = "not available";

inline std::error_code not_available_code() { return std::make_error_code(std::errc::function_not_supported); }

}  // namespace zelqo_desktop_lib::platform::windows
