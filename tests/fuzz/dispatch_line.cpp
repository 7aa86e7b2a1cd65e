// The headless host's input lines and the dispatcher behind them: each line of the input is one
// line of the host's input, on a program whose commands all have a body that answers its
// arguments as read, so every argument reading runs without the commands' effects.
#include "fuzz_support.h"
#include "framework/commands.h"
#include "app/states.h"

namespace lib = zelqo_desktop_lib;

namespace {

std::unique_ptr<zelqo::App> make_app(lib::net::HttpClient client) {
  auto app = zelqo::fuzz::headless_app();
  lib::register_managed_states(*app, std::move(client));
  for (const auto& c : zelqo::command_table())
    app->commands().set(c.name, [](zelqo::App&, const zelqo::CommandArgs& a) -> zelqo::CommandResult {
      return zelqo::json(a.values);
    });
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static zelqo::fuzz::Script no_service({});
  // Listeners and windows a line adds stay with its program: a fresh one now and then keeps
  // the run's memory flat.
  static std::unique_ptr<zelqo::App> app;
  static unsigned runs = 0;
  if (!app || ++runs % 256 == 0) {
    app.reset();
    app = make_app(no_service.client());
  }
  auto& host = static_cast<zelqo::HeadlessHost&>(app->host());

  const auto text = zelqo::fuzz::text_of(data, size);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string line(text.substr(start, nl - start));
    start = nl + 1;
    host.handle_line(*app, line);
  }
  // A closed window comes back for the next input.
  for (const char* label : {"main", "dock"}) {
    if (app->window(label)) continue;
    zelqo::WindowConfig c;
    c.label = label;
    (void)app->host().build_window(*app, c, {});
  }
  return 0;
}
