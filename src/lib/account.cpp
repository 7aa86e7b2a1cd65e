/*
 * Maps the auth and calendar command names to bodies in the auth and note modules. Each body gets
 * the app's AuthState, the system clock for the calls that take one, and its arguments read by
 * name. bridge turns the module's Result into the dispatcher's CommandResult. start_deep_links
 * builds one DeepLinkHost that emits events to windows and brings the main window forward,
 * subscribes it to later links, then handles the launch links.
 */
#include "lib/account.h"

#include <memory>

#include "auth/auth_state.h"
#include "auth/sign_in.h"
#include "deeplink/deeplink.h"
#include "framework/clock.h"
#include "framework/commands.h"
#include "lib/exit.h"
#include "note/calendar.h"

namespace zelqo_desktop_lib {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using json = zelqo::json;  // records keep their declared key order

namespace {

// The account's bodies answer plain JSON; the bridge keeps whatever order they built.
template <class Value>
CommandResult bridge(const zelqo::Result<Value, nlohmann::json>& r) {
  // A success becomes the resolved value and a failure becomes the rejection value, each converted
  // from nlohmann::json to the ordered type.
  if (r.ok()) return json(r.value());
  return zelqo::err(json(r.error()));
}

auth::AuthState& auth_state(zelqo::App& app) { return app.state<auth::AuthState>(); }

}  // namespace

zelqo::CommandList account_commands() {
  return {
      {"auth_has_session",
       [](zelqo::App& app, const CommandArgs&) { return bridge(auth::auth_has_session(auth_state(app))); }},
      {"auth_sign_out", [](zelqo::App& app, const CommandArgs&) { return bridge(auth::auth_sign_out(auth_state(app))); }},
      {"auth_oauth_cancel",
       [](zelqo::App& app, const CommandArgs&) { return bridge(auth::auth_oauth_cancel(auth_state(app))); }},
      {"auth_oauth_start",
       [](zelqo::App& app, const CommandArgs& a) {
         // a.str reads with at(), but read_args has already rejected the call unless provider is
         // present as a string, as the command table requires.
         return bridge(auth::auth_oauth_start(
             auth_state(app), zelqo::system_clock(), [&app](const std::string& url) { return app.open_url(url); },
             a.str("provider")));
       }},
      {"auth_verify_otp",
       [](zelqo::App& app, const CommandArgs& a) {
         return bridge(auth::auth_verify_otp(auth_state(app), a.str("email"), a.str("code")));
       }},
      {"auth_refresh",
       [](zelqo::App& app, const CommandArgs&) { return bridge(auth::auth_refresh(auth_state(app), zelqo::system_clock())); }},
      {"auth_access_token",
       [](zelqo::App& app, const CommandArgs&) {
         return bridge(auth::auth_access_token(auth_state(app), zelqo::system_clock()));
       }},
      {"calendar_events",
       [](zelqo::App& app, const CommandArgs& a) {
         return bridge(
             note::calendar_events(auth_state(app), zelqo::system_clock(), a.str("timeMin"), a.str("timeMax")));
       }},
  };
}

void start_deep_links(zelqo::App& app) {
  // Lives as long as the process: the listener keeps using it.
  static std::unique_ptr<deeplink::DeepLinkHost> host;
  // Assigned before the listener is built, because the listener and the launch-link handling below
  // both use *host.
  host = std::make_unique<deeplink::DeepLinkHost>(deeplink::DeepLinkHost{
      auth_state(app),
      [&app](const std::string& event, const std::string& target, const nlohmann::ordered_json& payload) {
        return app.emit_to(target, event, payload);
      },
      [&app] { show_main_window(app); }});
  auto listener = deeplink::deep_link_listener(*host);
  app.listen("deep-link://new-url", [listener](const json& payload) { listener(nlohmann::json(payload)); });
  // Launch links are handled in their given order; text that parse_link rejects is skipped.
  for (const auto& text : app.launch_links())
    if (auto url = deeplink::parse_link(text)) deeplink::handle_deep_link(*host, *url);
}

}  // namespace zelqo_desktop_lib
