// What the program asks of the running system: its name, the window material, the identity.
#pragma once

#include <string>

#include "base/result.h"

namespace zelqo_desktop_lib::platform {

// "linux" here; the client header, user agent and app_config's "os" use it.
std::string platform_name();
// "Linux" here: the platform as the user agent names it.
std::string platform_display_name();
// "solid" here; the Windows backend chooses "mica" by build number.
std::string window_material();
// Gives the process its application identity (program name and desktop-file id).
zelqo::Status<> set_app_identity(const std::string& identifier);

}  // namespace zelqo_desktop_lib::platform
