/*
 * Checks saving and restoring of window geometry. Store keeps one SavedState per window label,
 * writes them as one JSON object keyed by label, and on load restores nothing from a missing or
 * malformed file. restore combines a WindowConfig, an optional saved state, the Flags and the
 * monitor list into a Restored config plus maximize and fullscreen requests. Sizes are clamped to
 * what a monitor holds, and positions that land on no monitor are dropped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "framework/window_state.h"
#include "support/temp_dir.h"

using namespace zelqo::window_state;
using zelqo::test::read_file;
using zelqo::test::write_file;

namespace {

// A monitor at the origin whose work area is 40 units shorter than its bounds; scale defaults to
// 1, so physical and logical sizes agree.
zelqo::Monitor screen(double w, double h, double scale = 1) {
  return zelqo::Monitor{"m", zelqo::Rect{0, 0, w, h}, zelqo::Rect{0, 0, w, h - 40}, scale};
}

zelqo::WindowConfig config() {
  zelqo::WindowConfig c;
  c.label = "main";
  c.width = 1280;
  c.height = 820;
  c.min_width = 960;
  c.min_height = 600;
  c.center = true;
  c.decorations = false;
  return c;
}

TEST(WindowStateStore, SavesAndLoadsEveryWindowWithoutVisibility) {
  zelqo::test::TempDir dir;
  auto file = dir / kFileName;
  {
    Store store(file);
    // SavedState fields run width, height, x, y, maximized, fullscreen, decorations, as the dumped
    // JSON below shows.
    store.put("main", SavedState{1100, 700, 40, 30, true, false, false});
    store.put("dock", SavedState{300, 72, 1500, 25, false, false, false});
    ASSERT_TRUE(store.save().ok());
  }
  auto doc = nlohmann::json::parse(read_file(file));
  // The dump lists keys alphabetically and writes sizes as doubles. The saved members carry no
  // visibility, and no .tmp file is left beside the target.
  EXPECT_EQ(doc["main"].dump(),
            R"({"decorations":false,"fullscreen":false,"height":700.0,"maximized":true,"width":1100.0,"x":40.0,"y":30.0})");
  for (auto& [label, o] : doc.items()) EXPECT_FALSE(o.contains("visible")) << label;
  EXPECT_FALSE(std::filesystem::exists(dir / (std::string(kFileName) + ".tmp")));

  Store again(file);
  again.load();
  EXPECT_EQ(again.get("main"), (SavedState{1100, 700, 40, 30, true, false, false}));
  EXPECT_EQ(again.get("dock"), (SavedState{300, 72, 1500, 25, false, false, false}));
  EXPECT_EQ(again.get("other"), std::nullopt);
}

TEST(WindowStateStore, AMissingOrBrokenFileLeavesNothingToRestore) {
  zelqo::test::TempDir dir;
  // Empty text, text that is not JSON, a JSON array instead of an object, and an object whose
  // window entry is a number: each loads as nothing.
  for (const char* text : {"", "not json", "[1,2]", R"({"main": 5})"}) {
    write_file(dir / kFileName, text);
    Store store(dir / kFileName);
    store.load();
    EXPECT_EQ(store.get("main"), std::nullopt) << text;
  }
  Store none(dir / "absent" / kFileName);
  none.load();
  EXPECT_EQ(none.get("main"), std::nullopt);
  none.put("main", SavedState{900, 650, 1, 2});
  EXPECT_TRUE(none.save().ok());  // the folder is made on the way
}

TEST(WindowStateRestore, WhatComesBack) {
  const std::vector<zelqo::Monitor> monitors{screen(1920, 1080)};
  struct Case {
    const char* name;
    std::optional<SavedState> saved;
    bool config_visible;
    Flags flags;
    double width, height;
    std::optional<double> x, y;
    bool maximize, fullscreen, decorations, visible;
  };
  // Traced cases: a 500 by 300 save is raised to the 960 by 600 minimum. x 4000 lies past the
  // 1920-wide monitor, so both coordinates are dropped and centring returns. With every flag off
  // the saved state is ignored and the configured 1280 by 820 comes back. Visibility follows the
  // configuration even with every flag on.
  const Case cases[] = {
      {"nothing saved", std::nullopt, true, {}, 1280, 820, {}, {}, false, false, false, true},
      {"maximized comes back maximized", SavedState{1100, 700, 40, 30, true, false, false}, true, {},
       1100, 700, 40, 30, true, false, false, true},
      {"a hidden window stays hidden", SavedState{1100, 700, 40, 30, false, false, false}, false, {},
       1100, 700, 40, 30, false, false, false, false},
      {"a visible flag does not make it visible", SavedState{1100, 700, 40, 30, false, false, false}, false,
       Flags{true, true, true, true, true, true}, 1100, 700, 40, 30, false, false, false, false},
      {"full screen and decorations", SavedState{1000, 640, 10, 10, false, true, true}, true, {},
       1000, 640, 10, 10, false, true, true, true},
      {"smaller than the minimum is raised to it", SavedState{500, 300, 40, 30, false, false, false}, true, {},
       960, 600, 40, 30, false, false, false, true},
      {"a position on no monitor is dropped", SavedState{1100, 700, 4000, 30, false, false, false}, true, {},
       1100, 700, {}, {}, false, false, false, true},
      {"flags off keep the configuration", SavedState{1100, 700, 40, 30, true, true, true}, true,
       Flags{false, false, false, false, false, false}, 1280, 820, {}, {}, false, false, false, true},
  };
  for (const Case& c : cases) {
    zelqo::WindowConfig cfg = config();
    cfg.visible = c.config_visible;
    Restored r = restore(cfg, c.saved, c.flags, monitors);
    EXPECT_EQ(r.config.width, c.width) << c.name;
    EXPECT_EQ(r.config.height, c.height) << c.name;
    EXPECT_EQ(r.config.x, c.x) << c.name;
    EXPECT_EQ(r.config.y, c.y) << c.name;
    EXPECT_EQ(r.config.center, !c.x.has_value()) << c.name;  // a kept position replaces centring
    EXPECT_EQ(r.maximize, c.maximize) << c.name;
    EXPECT_EQ(r.fullscreen, c.fullscreen) << c.name;
    EXPECT_EQ(r.config.decorations, c.decorations) << c.name;
    EXPECT_EQ(r.config.visible, c.visible) << c.name;
  }
}

TEST(WindowStateRestore, SizesFromTheFileAreBoundedByWhatAMonitorHolds) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<zelqo::Monitor> one{screen(1920, 1080)};
  for (const auto& monitors : {one, std::vector<zelqo::Monitor>{}}) {
    // With no monitors the bound falls back to 32767 each way; otherwise it is the 1920 by 1080
    // monitor. Infinite and huge sizes must land within it and at least 1, and a NaN width is
    // replaced by the configured 1280.
    const double limit_w = monitors.empty() ? 32767 : 1920, limit_h = monitors.empty() ? 32767 : 1080;
    for (double huge : {1e10, inf, 1e308}) {
      auto r = restore(config(), SavedState{huge, huge, 0, 0}, {}, monitors);
      EXPECT_LE(r.config.width, limit_w) << huge;
      EXPECT_LE(r.config.height, limit_h) << huge;
      EXPECT_GE(r.config.width, 1);
    }
    auto nan = restore(config(), SavedState{std::nan(""), 800, 0, 0}, {}, monitors);
    EXPECT_EQ(nan.config.width, config().width);
  }
}

TEST(WindowStateRestore, PositionsAreLogicalOnScaledMonitors) {
  // 3840 x 2160 at 200 % is 1920 x 1080 logical: 2500 lies beyond it.
  const std::vector<zelqo::Monitor> monitors{screen(3840, 2160, 2)};
  auto on = restore(config(), SavedState{1000, 700, 1800, 100}, {}, monitors);
  auto off = restore(config(), SavedState{1000, 700, 2500, 100}, {}, monitors);
  EXPECT_EQ(on.config.x, 1800);
  EXPECT_EQ(off.config.x, std::nullopt);
}

}  // namespace
