// The account's commands and the deep links, wired to the application.
#pragma once

#include "framework/app.h"
#include "framework/commands.h"

namespace zelqo_desktop_lib {

// auth_*, calendar_events.
zelqo::CommandList account_commands();

// The setup hook's last step: the listener for later links, then the launch links in order.
void start_deep_links(zelqo::App& app);

}  // namespace zelqo_desktop_lib
