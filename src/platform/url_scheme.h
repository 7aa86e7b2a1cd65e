// The program as the handler of "hollarn" links. The Linux backend writes a desktop entry and
// makes it the scheme's default handler (src/platform/linux/url_scheme); the Windows backend
// registers the scheme under the user's classes.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

// Registers `executable` as the scheme's handler unless it already is; run at every start so
// that the registration follows the executable when it moves. The failure says why, for the log.
zelqo::Status<> register_url_scheme(const std::filesystem::path& executable);

}  // namespace zelqo_desktop_lib::platform
