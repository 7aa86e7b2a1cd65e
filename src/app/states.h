// The managed states of the program, registered in their fixed order at assembly.
#pragma once

#include "framework/app.h"
#include "net/http_client.h"

namespace zelqo_desktop_lib {

// Registers AuthState (holding the service client), RecorderState, DockState, MeetingState and
// UpdaterState, in this order. A type registered twice is fatal.
void register_managed_states(zelqo::App& app, net::HttpClient client);

bool auth_state_registered(zelqo::App& app);

}  // namespace zelqo_desktop_lib
