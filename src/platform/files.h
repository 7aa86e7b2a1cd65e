// The file manager: showing a saved file in its folder. The Linux backend asks the file manager
// over D-Bus (org.freedesktop.FileManager1) and falls back to opening the folder with its
// default handler (src/platform/linux/files).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

// Opens the file's folder with the file selected; the error says why nothing opened.
zelqo::Status<> reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace zelqo_desktop_lib::platform
