#include "note/commands.h"

#include "auth/auth_state.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "note/calendar.h"

namespace zelqo_desktop_lib::note {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using json = zelqo::json;  // records keep their declared key order

zelqo::CommandList commands() {
  return {
      {"calendar_events",
       [](zelqo::App& app, const CommandArgs& a) -> CommandResult {
         auto r = calendar_events(app.state<auth::AuthState>(), zelqo::system_clock(), a.str("timeMin"),
                                  a.str("timeMax"));
         // The answer keeps the order the body built.
         if (r.ok()) return json(r.value());
         return zelqo::err(json(r.error()));
       }},
  };
}

}  // namespace zelqo_desktop_lib::note
