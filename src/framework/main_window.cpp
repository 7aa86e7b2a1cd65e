#include "framework/main_window.h"

#include <algorithm>
#include <cmath>

namespace zelqo {

void show_main_window(App& app) {
  if (auto* w = app.window("main")) {
    (void)w->unminimize();
    (void)w->show();
    (void)w->set_focus();
  }
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  // The deep-link rule (one argument, a link of the program's scheme) lives with the plugin.
  app.handle_second_launch_args(args);
  show_main_window(app);
}

MainWindowSize main_window_size(const WindowConfig& config, const std::optional<Monitor>& primary) {
  MainWindowSize s{config.width, config.height, config.min_width.value_or(0), config.min_height.value_or(0)};
  if (!primary) {
    // Without a monitor the configured size and minimum stand unchanged.
    return s;
  }
  double scale = primary->scale_factor > 0 ? primary->scale_factor : 1.0;
  double work_w = primary->work_area.width / scale - 24;
  double work_h = primary->work_area.height / scale - 24;
  auto fit = [](double configured, double work) {
    double v = std::isnan(work) ? configured : std::min(configured, work);
    return std::max(1.0, v);
  };
  s.width = fit(config.width, work_w);
  s.height = fit(config.height, work_h);
  s.min_width = std::min(config.min_width.value_or(0), s.width);
  s.min_height = std::min(config.min_height.value_or(0), s.height);
  return s;
}

}  // namespace zelqo
