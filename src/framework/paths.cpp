/*
 * Resolves the program's folders through the platform layer under its identifier; the sessions
 * folder is derived from the data folder.
 */
#include "framework/paths.h"

#include "platform/app_paths.h"

namespace zelqo::paths {

std::filesystem::path app_data_dir() { return zelqo_desktop_lib::platform::app_data_folder(kAppIdentifier); }
std::filesystem::path log_dir() { return zelqo_desktop_lib::platform::app_log_folder(kAppIdentifier); }
std::filesystem::path sessions_dir() { return app_data_dir() / "sessions"; }

}  // namespace zelqo::paths
