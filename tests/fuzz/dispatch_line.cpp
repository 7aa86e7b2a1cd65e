// The headless host's input lines and the dispatcher behind them: the input is the host's input,
// split into lines by its line reader, on a program whose commands all have a body that answers its
// arguments as read, so every argument reading runs without the commands' effects.
#include <algorithm>

#include "fuzz_support.h"
#include "framework/commands.h"
#include "framework/line_reader.h"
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

  // Split as the host splits its input: by its line reader, which decodes a body as it reads.
  const auto text = zelqo::fuzz::text_of(data, size);
  std::vector<zelqo::InputLine> lines;
  {
    zelqo::LineReader reader([&lines](zelqo::InputLine l) { lines.push_back(std::move(l)); });
    reader.feed(text.data(), text.size());
    // A line break ends a line wherever it stands (inside a body string too).
    FUZZ_CHECK(lines.size() == static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    reader.finish();
  }
  for (auto& line : lines) host.handle_line(*app, std::move(line));
  // A closed window comes back for the next input.
  for (const char* label : {"main", "dock"}) {
    if (app->window(label)) continue;
    zelqo::WindowConfig c;
    c.label = label;
    (void)app->host().build_window(*app, c, {});
  }
  return 0;
}
