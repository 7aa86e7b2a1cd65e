// zelqo-headless: the whole program on the headless window host (JSON lines on stdin/stdout).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/headless/headless_host.h"
#include "framework/paths.h"
#include "lib/run.h"
#include "meeting_detector/detector.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (auto r = zelqo_desktop_lib::platform::set_app_identity(zelqo::paths::kAppIdentifier); !r.ok())
    std::fprintf(stderr, "could not set the app user model id: %s\n", r.error().c_str());
  // Tests: the meeting detector's clock runs this many times faster.
  if (const char* speed = std::getenv("ZELQO_HEADLESS_DETECTOR_SPEED")) {
    char* end = nullptr;
    double v = std::strtod(speed, &end);
    if (end != speed && v >= 1.0) zelqo_desktop_lib::meeting_detector::set_default_detector_speed(v);
  }
  std::vector<std::string> args(argv, argv + argc);
  zelqo_desktop_lib::run(
      [](const zelqo_desktop_lib::AppContext&) { return std::make_unique<zelqo::HeadlessHost>(); }, args);
}
