// The system's folders for a program, and the program's own path. The Linux backend follows the
// XDG base directories (src/platform/linux/posix); the Windows backend uses the known folders.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelqo_desktop_lib::platform {

// Where the program `identifier` keeps its data: $XDG_DATA_HOME/<identifier> (default
// ~/.local/share/<identifier>).
std::filesystem::path app_data_folder(std::string_view identifier);
// Its cache: $XDG_CACHE_HOME/<identifier> (default ~/.cache/...); the web engine keeps the pages'
// HTTP cache there.
std::filesystem::path app_cache_folder(std::string_view identifier);
// Its state in the person's own home: $XDG_STATE_HOME/<identifier> (default ~/.local/state/...).
std::filesystem::path app_state_folder(std::string_view identifier);
// Where it keeps its logs: the state folder's "logs".
std::filesystem::path app_log_folder(std::string_view identifier);
// The running executable (/proc/self/exe); empty when the system does not say.
std::filesystem::path running_executable();

}  // namespace zelqo_desktop_lib::platform
