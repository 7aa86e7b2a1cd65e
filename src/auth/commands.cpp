/*
 * Maps each auth command name to a handler that looks up the app's AuthState, runs the matching
 * sign_in body and turns its Result into the framework's command result through bridge. Bodies
 * that answer at once are plain lambdas. Those that await a lock, a request or the browser link
 * are wrapped in AsyncBody and return Task coroutines.
 */
#include "auth/commands.h"

#include "auth/auth_state.h"
#include "auth/sign_in.h"
#include "framework/app.h"
#include "framework/async.h"
#include "framework/clock.h"

namespace zelqo_desktop_lib::auth {

using zelqo::CommandArgs;
using json = zelqo::json;  // records keep their declared key order

namespace {

// The account's bodies answer plain JSON; the bridge keeps whatever order they built.
template <class Value>
zelqo::CommandResult bridge(const zelqo::Result<Value, nlohmann::json>& r) {
  // A success becomes the command's value and a failure its error value, each rebuilt as
  // zelqo::json from the body's own JSON.
  if (r.ok()) return json(r.value());
  return zelqo::err(json(r.error()));
}

AuthState& auth_state(zelqo::App& app) { return app.state<AuthState>(); }

using AsyncBody = zelqo::AsyncCommandBody;

}  // namespace

zelqo::CommandList commands() {
  return {
      {"auth_has_session", [](zelqo::App& app, const CommandArgs&) { return bridge(auth_has_session(auth_state(app))); }},
      {"auth_sign_out", [](zelqo::App& app, const CommandArgs&) { return bridge(auth_sign_out(auth_state(app))); }},
      {"auth_oauth_cancel",
       [](zelqo::App& app, const CommandArgs&) { return bridge(auth_oauth_cancel(auth_state(app))); }},
      // The bodies that wait (the refresh lock, the browser's link, requests) are coroutines.
      {"auth_oauth_start",
       AsyncBody([](zelqo::App& app, const CommandArgs& a) -> zelqo::Task<zelqo::CommandResult> {
         // The opener lambda captures app by reference. It is called only while this coroutine is
         // suspended inside auth_oauth_start, so app is still alive whenever it runs.
         co_return bridge(co_await auth_oauth_start(
             &app.runtime(), auth_state(app), zelqo::system_clock(),
             [&app](const std::string& url) { return app.open_url(url); }, a.str("provider")));
       })},
      {"auth_verify_otp",
       AsyncBody([](zelqo::App& app, const CommandArgs& a) -> zelqo::Task<zelqo::CommandResult> {
         co_return bridge(co_await auth_verify_otp(&app.runtime(), auth_state(app), a.str("email"), a.str("code")));
       })},
      {"auth_refresh",
       AsyncBody([](zelqo::App& app, const CommandArgs&) -> zelqo::Task<zelqo::CommandResult> {
         co_return bridge(co_await auth_refresh(&app.runtime(), auth_state(app), zelqo::system_clock()));
       })},
      {"auth_access_token",
       AsyncBody([](zelqo::App& app, const CommandArgs&) -> zelqo::Task<zelqo::CommandResult> {
         co_return bridge(co_await auth_access_token(&app.runtime(), auth_state(app), zelqo::system_clock()));
       })},
  };
}

}  // namespace zelqo_desktop_lib::auth
