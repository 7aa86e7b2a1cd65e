// The dock's size and place for each layout, from monitors (physical pixels and scale), the
// dock's own corner and the saved anchor.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dock/dock.h"

using namespace zelqo_desktop_lib::dock;
using zelqo::Monitor;
using zelqo::Rect;

namespace {

// Both rectangles of the Monitor get the same work rectangle, so only the work area and the scale
// matter in these tests.
Monitor monitor(Rect work, double scale) { return Monitor{"m", work, work, scale}; }

// Each coordinate is divided by the scale: 2880 / 1.5 = 1920, and the second monitor's x of 3840
// at 2.0 becomes 1920.
TEST(DockWorkArea, IsThePhysicalWorkAreaOverTheScale) {
  struct Case {
    Monitor m;
    Rect expected;
  } cases[] = {
      {monitor({0, 0, 1920, 1040}, 1.0), {0, 0, 1920, 1040}},
      {monitor({0, 0, 3840, 2080}, 2.0), {0, 0, 1920, 1040}},
      {monitor({0, 0, 2880, 1560}, 1.5), {0, 0, 1920, 1040}},
      {monitor({3840, 40, 2560, 1400}, 2.0), {1920, 20, 1280, 700}},
      // A host without a usable scale is read 1:1 instead of dividing by zero.
      {monitor({0, 0, 1280, 720}, 0.0), {0, 0, 1280, 720}},
  };
  for (const auto& c : cases) EXPECT_EQ(logical_work_area(c.m), c.expected);
}

// right and top are the dock's top-right corner. x is right minus the width, held between the
// area's left edge and its right edge minus the width, and the left edge wins when the area is
// narrower. Past the right edge: 2500 - 300 = 2200, cut to 1920 - 300 = 1620. On the second
// monitor the result is 1920 + 1280 - 412 = 2788. y is held the same way against the bottom: 1040
// - 470 = 570.
TEST(DockClamp, KeepsTheCornerInsideTheArea) {
  struct Case {
    const char* name;
    double right, top, w, h;
    Rect area;
    DockPosition expected;
  } cases[] = {
      {"well inside", 1900, 20, 300, 72, {0, 0, 1920, 1040}, {1600, 20}},
      {"past the left edge", 500, 20, 600, 470, {0, 0, 1920, 1040}, {0, 20}},
      {"area narrower than the dock", 450, 10, 600, 470, {0, 0, 500, 1000}, {0, 10}},
      {"past the right edge", 2500, 10, 300, 72, {0, 0, 1920, 1040}, {1620, 10}},
      {"above the top", 1900, -50, 300, 72, {0, 0, 1920, 1040}, {1600, 0}},
      {"below the bottom", 1900, 1000, 600, 470, {0, 0, 1920, 1040}, {1300, 570}},
      {"area lower than the dock", 1900, 300, 600, 470, {0, 0, 1920, 400}, {1300, 0}},
      {"second monitor", 5000, 0, 412, 96, {1920, 20, 1280, 700}, {2788, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_dock_position(c.right, c.top, c.w, c.h, c.area), c.expected) << c.name;
}

TEST(DockStart, IsTheTopRightOfTheAreaUnderTheCursorOrTheFallback) {
  // With no area the fallback corner is used. Otherwise x is the area's right edge minus the
  // 300-wide dock, for example 960 + 1280 - 300 = 1940, and y is the area's top.
  EXPECT_EQ(dock_start_position(std::nullopt), (DockPosition{1140, 25}));
  EXPECT_EQ(dock_start_position(Rect{0, 0, 1920, 1040}), (DockPosition{1620, 0}));
  EXPECT_EQ(dock_start_position(Rect{960, 0, 1280, 700}), (DockPosition{1940, 0}));
  // A work area narrower than the dock puts it at the left edge.
  EXPECT_EQ(dock_start_position(Rect{100, 30, 200, 700}), (DockPosition{100, 30}));
}

// One row of the layout table: monitors in physical pixels, the dock's current outer rectangle,
// the saved anchor, and the anchor the plan should ask to save, if any.
struct LayoutCase {
  std::string name;
  DockLayout layout;
  std::optional<Monitor> cursor_monitor;
  std::optional<Monitor> window_monitor;
  std::optional<Rect> outer;
  std::optional<DockAnchor> stored;
  Rect expected;  // x, y, width, height
  std::optional<DockAnchor> expected_store;
};

// gtest prints a failing parameter through this, so a failure shows the case's name.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class DockLayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DockLayoutTable, PlacesTheDock) {
  const auto& c = GetParam();
  DockGeometry g;
  // Monitors go through logical_work_area first, so the plan only ever sees logical areas.
  if (c.cursor_monitor) g.cursor_area = logical_work_area(*c.cursor_monitor);
  if (c.window_monitor) g.window_area = logical_work_area(*c.window_monitor);
  g.outer = c.outer;
  g.stored = c.stored;
  DockPlacement p = plan_dock_layout(c.layout, g);
  EXPECT_EQ((Rect{p.x, p.y, p.width, p.height}), c.expected);
  // Whether an anchor is saved must match, and when one is, only its right and top are compared.
  ASSERT_EQ(p.store.has_value(), c.expected_store.has_value());
  if (p.store) {
    EXPECT_EQ(p.store->right, c.expected_store->right);
    EXPECT_EQ(p.store->top, c.expected_store->top);
  }
}

const Monitor kHiDpi = monitor({0, 0, 3840, 2080}, 2.0);          // logical 1920 x 1040
const Monitor kSecond = monitor({3840, 0, 2560, 1400}, 2.0);      // logical 1920.., 1280 x 700
const Monitor kNarrow = monitor({0, 0, 750, 1500}, 1.5);          // logical 500 x 1000
// kPlain is read 1:1, so an expanded dock at its top-right gets x = 1280 - 600 = 680.
const Monitor kPlain = monitor({0, 0, 1280, 680}, 1.0);

// Worked rows: expanding from {1500, 100, 300, 72} keeps the corner at 1800, 100 and gives x =
// 1800 - 600 = 1200. Near the bottom, y moves to 1040 - 470 = 570 while the saved anchor keeps top
// 900. With nothing known, the fallback corner (right 1440, top 25) gives 1440 - 600 = 840. A
// meeting on kSecond gives 1920 + 1280 - 412 = 2788 and saves no anchor. Cases are named case0,
// case1 and so on, in row order.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DockLayoutTable,
    ::testing::Values(
        LayoutCase{"no monitor and nothing stored", DockLayout::Recording, {}, {}, {}, {}, {1140, 25, 300, 72}, {}},
        LayoutCase{"a new dock without monitors keeps its corner", DockLayout::Recording, {}, {},
                   Rect{1140, 25, 300, 72}, {}, {1140, 25, 300, 72}, DockAnchor{1440, 25}},
        LayoutCase{"expanding grows left and down from the corner", DockLayout::Expanded, {}, kHiDpi,
                   Rect{1500, 100, 300, 72}, {}, {1200, 100, 600, 470}, DockAnchor{1800, 100}},
        LayoutCase{"collapsing returns to the same corner", DockLayout::Recording, {}, kHiDpi,
                   Rect{1200, 100, 600, 470}, {}, {1500, 100, 300, 72}, DockAnchor{1800, 100}},
        LayoutCase{"expanded near the left edge moves right to fit", DockLayout::Expanded, {}, kHiDpi,
                   Rect{100, 100, 300, 72}, {}, {0, 100, 600, 470}, DockAnchor{400, 100}},
        LayoutCase{"expanded on an area narrower than 600 sits at its left edge", DockLayout::Expanded, {}, kNarrow,
                   Rect{200, 0, 300, 72}, {}, {0, 0, 600, 470}, DockAnchor{500, 0}},
        LayoutCase{"expanded near the bottom moves up", DockLayout::Expanded, {}, kHiDpi, Rect{1500, 900, 300, 72},
                   {}, {1200, 570, 600, 470}, DockAnchor{1800, 900}},
        LayoutCase{"without its own corner the stored anchor is used", DockLayout::Recording, {}, kHiDpi, {},
                   DockAnchor{800, 50}, {500, 50, 300, 72}, {}},
        LayoutCase{"without corner or anchor the window's work area", DockLayout::Expanded, {}, kPlain, {}, {},
                   {680, 0, 600, 470}, {}},
        LayoutCase{"without anything the fallback anchor", DockLayout::Expanded, {}, {}, {}, {}, {840, 25, 600, 470},
                   {}},
        LayoutCase{"meeting goes under the cursor and stores nothing", DockLayout::Meeting, kSecond, kHiDpi,
                   Rect{1500, 100, 300, 72}, DockAnchor{1800, 100}, {2788, 0, 412, 96}, {}},
        LayoutCase{"meeting without a monitor uses the fallback", DockLayout::Meeting, {}, kHiDpi,
                   Rect{1500, 100, 300, 72}, {}, {1028, 25, 412, 96}, {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return "case" + std::to_string(info.index); });

}  // namespace
