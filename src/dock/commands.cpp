// The dock's three commands, answered on the main thread with null.
#include <nlohmann/json.hpp>

#include "dock/dock.h"
#include "framework/commands.h"
#include "framework/main_window.h"

namespace zelqo_desktop_lib::dock {

using zelqo::CommandArgs;
using zelqo::CommandResult;
using json = zelqo::json;  // records keep their declared key order

namespace {

CommandResult dock_hide(zelqo::App& app, const CommandArgs&) {
  hide_dock(app);
  return json();
}

CommandResult dock_set_expanded(zelqo::App& app, const CommandArgs& args) {
  const bool expanded = args.boolean("expanded");
  if (auto* w = app.window(kDockLabel)) {
    // The expanded view takes typing; the pill never takes the focus.
    if (auto handle = window_handle(*w)) {
      const std::uint32_t no_activate = kDockNoActivate;
      set_dock_style(*w, *handle, expanded ? 0 : no_activate, expanded ? no_activate : 0);
    }
  }
  layout_dock(app, app.state<DockState>(), expanded ? DockLayout::Expanded : DockLayout::Recording);
  return json();
}

CommandResult dock_open_note(zelqo::App& app, const CommandArgs&) {
  zelqo::show_main_window(app);
  (void)app.emit_to("main", "app://navigate", nlohmann::json("/record"));
  return json();
}

}  // namespace

zelqo::CommandList commands() {
  return {{"dock_hide", dock_hide}, {"dock_set_expanded", dock_set_expanded}, {"dock_open_note", dock_open_note}};
}

}  // namespace zelqo_desktop_lib::dock
