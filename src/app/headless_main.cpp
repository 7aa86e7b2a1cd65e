// zelqo-headless: the whole program on the headless window host (JSON lines on stdin/stdout).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "framework/headless/headless_host.h"
#include "framework/paths.h"
#include "meeting_detector/detector.h"
#include "platform/system.h"
#include "recorder/recorder_state.h"
#include "recorder/tick.h"

namespace {

// A factor of at least 1 from the environment, or none.
std::optional<double> speed_setting(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || !(v >= 1.0)) return std::nullopt;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto r = zelqo_desktop_lib::platform::set_app_identity(zelqo::paths::kAppIdentifier); !r.ok())
    std::fprintf(stderr, "could not set the app user model id: %s\n", r.error().c_str());
  // Tests: the meeting detector's clock and the recording's time as the tick loop reads it run
  // this many times faster.
  if (auto v = speed_setting("ZELQO_HEADLESS_DETECTOR_SPEED"))
    zelqo_desktop_lib::meeting_detector::set_default_detector_speed(*v);
  const auto tick_speed = speed_setting("ZELQO_HEADLESS_TICK_SPEED");
  std::vector<std::string> args(argv, argv + argc);
  return zelqo_desktop_lib::run(
      [](const zelqo_desktop_lib::AppContext&) { return std::make_unique<zelqo::HeadlessHost>(); }, args,
      [tick_speed](zelqo::App& app) {
        namespace rec = zelqo_desktop_lib::recorder;
        if (tick_speed) rec::set_tick_speed(app.state<rec::RecorderState>(), *tick_speed);
      });
}
