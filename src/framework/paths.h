// The program's two folders: the application data folder and the log folder.
#pragma once

#include <filesystem>

namespace zelqo::paths {

inline constexpr const char* kAppIdentifier = "ai.hollarn.desktop";

// $XDG_DATA_HOME/ai.hollarn.desktop (default ~/.local/share/ai.hollarn.desktop).
std::filesystem::path app_data_dir();
// $XDG_STATE_HOME/ai.hollarn.desktop/logs (default ~/.local/state/...).
std::filesystem::path log_dir();
// The "sessions" folder under the application data folder.
std::filesystem::path sessions_dir();

}  // namespace zelqo::paths
