// The program's two folders: the application data folder and the log folder.
#pragma once

#include <filesystem>

namespace zelqo::paths {

inline constexpr const char* kAppIdentifier = "ai.hollarn.desktop";

// The platform's data folder of the program (platform/app_paths.h).
std::filesystem::path app_data_dir();
// The platform's log folder of the program.
std::filesystem::path log_dir();
// The "sessions" folder under the application data folder.
std::filesystem::path sessions_dir();

}  // namespace zelqo::paths
