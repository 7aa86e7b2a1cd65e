// ".window-state.json": the reader, its round trip through the writer, and the restored
// placement, which must be something a window host can take (finite, within int range, on a
// monitor).
#include <climits>
#include <cmath>

#include "framework/window_state.h"
#include "fuzz_support.h"

namespace ws = zelqo::window_state;

namespace {

bool fits_int(double v) { return std::isfinite(v) && v >= INT_MIN && v <= INT_MAX; }

std::vector<std::vector<zelqo::Monitor>> monitor_sets() {
  zelqo::Monitor a{"a", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0};
  zelqo::Monitor b{"b", {1920, -200, 5120, 2880}, {1920, -200, 5120, 2880}, 2.0};
  zelqo::Monitor odd{"odd", {-3000, 0, 800, 600}, {-3000, 0, 800, 600}, 0.0};
  return {{}, {a}, {a, b}, {odd}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dir = zelqo::fuzz::fresh_folder("window-state");
  zelqo::fuzz::write_file(dir / ws::kFileName, zelqo::fuzz::text_of(data, size));
  ws::Store store(dir / ws::kFileName);
  store.load();

  zelqo::WindowConfig config;
  config.label = "main";
  config.width = 1200;
  config.height = 800;
  config.min_width = 400;
  config.min_height = 300;
  for (const char* label : {"main", "dock", ""}) {
    auto saved = store.get(label);
    for (const auto& monitors : monitor_sets()) {
      auto r = ws::restore(config, saved, store.flags(), monitors);
      FUZZ_CHECK(fits_int(r.config.width) && fits_int(r.config.height));
      FUZZ_CHECK(r.config.width >= 1 && r.config.height >= 1);
      if (r.config.x) FUZZ_CHECK(fits_int(*r.config.x));
      if (r.config.y) FUZZ_CHECK(fits_int(*r.config.y));
      FUZZ_CHECK(r.config.visible == config.visible);
    }
    if (saved && std::isfinite(saved->width) && std::isfinite(saved->height) && std::isfinite(saved->x) &&
        std::isfinite(saved->y)) {
      // What was read is written so that it reads the same.
      auto out = zelqo::fuzz::fresh_folder("window-state-out");
      ws::Store copy(out / ws::kFileName);
      copy.put(label, *saved);
      FUZZ_CHECK(copy.save().ok());
      ws::Store back(out / ws::kFileName);
      back.load();
      FUZZ_CHECK(back.get(label) == saved);
    }
  }
  return 0;
}
