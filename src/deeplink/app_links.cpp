#include "deeplink/app_links.h"

#include <memory>

#include "auth/auth_state.h"
#include "deeplink/deeplink.h"
#include "framework/main_window.h"

namespace zelqo_desktop_lib::deeplink {

void start_deep_links(zelqo::App& app) {
  // Lives as long as the process: the listener keeps using it.
  static std::unique_ptr<DeepLinkHost> host;
  host = std::make_unique<DeepLinkHost>(DeepLinkHost{
      app.state<auth::AuthState>(),
      [&app](const std::string& event, const std::string& target, const nlohmann::ordered_json& payload) {
        return app.emit_to(target, event, payload);
      },
      [&app] { zelqo::show_main_window(app); }});
  auto listener = deep_link_listener(*host);
  app.listen("deep-link://new-url", [listener](const zelqo::json& payload) { listener(nlohmann::json(payload)); });
  // Launch links that parse_link rejects are skipped without a report.
  for (const auto& text : app.launch_links())
    if (auto url = parse_link(text)) handle_deep_link(*host, *url);
}

}  // namespace zelqo_desktop_lib::deeplink
