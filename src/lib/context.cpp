/*
 * Builds the context with one window entry, labelled main, and finds entries by label.
 */
#include "lib/context.h"

namespace zelqo_desktop_lib {

AppContext build_app_context() {
  AppContext ctx;
  zelqo::WindowConfig main;
  main.label = "main";
  main.create = false;
  main.url = "index.html";
  main.title = "Zelqo";
  main.width = 1280;
  main.height = 820;
  main.min_width = 960;
  main.min_height = 600;
  main.center = true;
  main.transparent = true;
  main.decorations = false;
  main.drag_drop_enabled = false;
  main.effects = {"mica"};
  ctx.windows.push_back(main);
  return ctx;
}

// The pointer points into ctx.windows, so it is valid only while ctx lives and its list is
// unchanged; it is nullptr when no label matches.
const zelqo::WindowConfig* find_window_config(const AppContext& ctx, std::string_view label) {
  for (const auto& w : ctx.windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace zelqo_desktop_lib
