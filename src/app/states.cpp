/*
 * Creates each managed state as a shared object and hands it to the application's state registry,
 * with the service HTTP client moved into the account state.
 */
#include "app/states.h"

#include "auth/auth_state.h"
#include "dock/dock_state.h"
#include "meeting_state/meeting_state.h"
#include "recorder/recorder_state.h"
#include "updater/updater_state.h"

namespace zelqo_desktop_lib {

void register_managed_states(zelqo::App& app, net::HttpClient client) {
  auto& s = app.states();
  s.manage(std::make_shared<auth::AuthState>(std::move(client)));
  s.manage(std::make_shared<recorder::RecorderState>());
  s.manage(std::make_shared<dock::DockState>());
  s.manage(std::make_shared<meeting_detector::MeetingState>());
  s.manage(std::make_shared<updater::UpdaterState>());
}

// Tells whether an AuthState has been registered, by checking what try_state gives back against
// null.
bool auth_state_registered(zelqo::App& app) { return app.try_state<auth::AuthState>() != nullptr; }

}  // namespace zelqo_desktop_lib
