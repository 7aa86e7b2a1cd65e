// The deep links of a running application.
#pragma once

#include "framework/app.h"

namespace zelqo_desktop_lib::deeplink {

// The setup hook's last step: the listener for later links, then the launch links in order.
void start_deep_links(zelqo::App& app);

}  // namespace zelqo_desktop_lib::deeplink
