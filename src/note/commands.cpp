#include "note/commands.h"

#include "auth/auth_state.h"
#include "framework/app.h"
#include "framework/async.h"
#include "framework/clock.h"
#include "note/calendar.h"

namespace zelqo_desktop_lib::note {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using json = zelqo::json;  // records keep their declared key order

zelqo::CommandList commands() {
  return {
      // A coroutine: it waits for the account's refresh lock without holding a thread.
      {"calendar_events",
       zelqo::AsyncCommandBody([](zelqo::App& app, const CommandArgs& a) -> zelqo::Task<CommandResult> {
         auto r = co_await calendar_events(&app.runtime(), app.state<auth::AuthState>(), zelqo::system_clock(),
                                           a.str("timeMin"), a.str("timeMax"));
         // The answer keeps the order the body built.
         if (r.ok()) co_return CommandResult(json(r.value()));
         co_return CommandResult(zelqo::err(json(r.error())));
       })},
  };
}

}  // namespace zelqo_desktop_lib::note
