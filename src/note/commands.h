// The notes' page commands.
#pragma once

#include "framework/commands.h"

namespace zelqo_desktop_lib::note {

// calendar_events.
zelqo::CommandList commands();

}  // namespace zelqo_desktop_lib::note
