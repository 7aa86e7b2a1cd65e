/*
 * Sizes, places, shows and hides the always-on-top dock window. Pure arithmetic turns a layout and
 * the reported geometry into a size and position: an anchor at the dock's top-right corner is
 * clamped into a monitor's logical work area. layout_dock gathers that geometry from the window
 * system and the shared DockState anchor, and present_dock creates the window on first use before
 * laying it out and showing it without activation. Style bits for each native handle are kept in a
 * process-wide map under a mutex. The delayed hide runs on a spawned thread and posts the actual
 * hide back to the main thread.
 */
#include "dock/dock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "framework_core/log.h"
#include "meeting_state/meeting_state.h"
#include "recorder/recorder_state.h"
#include "security/hooks.h"

namespace zelqo_desktop_lib::dock {

using zelqo::Rect;

DockSize dock_size(DockLayout layout) {
  switch (layout) {
    case DockLayout::Meeting:
      return {412, 96};
    case DockLayout::Expanded:
      return {600, 470};
    case DockLayout::Recording:
      break;
  }
  // Recording breaks out of the switch to this shared return, which also serves any value outside
  // the enumerators.
  return {300, 72};
}

Rect logical_work_area(const zelqo::Monitor& monitor) {
  // A host that reports no usable scale is taken at 1:1 rather than dividing by zero.
  double s = monitor.scale_factor;
  // The negated comparison also catches NaN. Example: a scale of 2 turns the work area {0, 0,
  // 3840, 2160} into {0, 0, 1920, 1080}.
  if (!(s > 0) || !std::isfinite(s)) s = 1.0;
  const Rect& a = monitor.work_area;
  return Rect{a.x / s, a.y / s, a.width / s, a.height / s};
}

DockPosition clamp_dock_position(double right, double top, double width, double height, const Rect& area) {
  // The upper bound never drops below area.x, so a dock wider than the area sits at its left edge.
  // In area {0, 0, 1920, 1080}, right 1920 with width 300 gives x 1620; right 100 gives max(-200,
  // 0) = 0; width 2000 gives 0.
  double x = std::min(std::max(right - width, area.x), std::max(area.x + area.width - width, area.x));
  double y = std::min(std::max(top, area.y), std::max(area.y + area.height - height, area.y));
  return {x, y};
}

DockAnchor area_anchor(const std::optional<Rect>& area) {
  if (!area) return kFallbackAnchor;
  return DockAnchor{area->x + area->width, area->y};
}

DockPosition dock_start_position(const std::optional<Rect>& cursor_area) {
  const DockSize size = dock_size(DockLayout::Recording);
  const DockAnchor anchor = area_anchor(cursor_area);
  if (cursor_area) return clamp_dock_position(anchor.right, anchor.top, size.width, size.height, *cursor_area);
  // Without an area the dock is not clamped and simply hangs left of the fallback anchor.
  return {anchor.right - size.width, anchor.top};
}

DockPlacement plan_dock_layout(DockLayout layout, const DockGeometry& g) {
  const DockSize size = dock_size(layout);
  DockPlacement p;
  p.width = size.width;
  p.height = size.height;
  DockAnchor anchor;
  std::optional<Rect> area;
  if (layout == DockLayout::Meeting) {
    // Always the top right of the monitor under the cursor; the saved corner is left alone.
    anchor = area_anchor(g.cursor_area);
    area = g.cursor_area;
  } else {
    // The live outer rectangle comes first, so a resize keeps the current right edge. A 300-wide
    // pill at x 1620 has its anchor at 1920, and the 600-wide expanded view then lands at x 1320
    // before clamping. That anchor is also saved for later passes.
    if (g.outer) {
      anchor = DockAnchor{g.outer->x + g.outer->width, g.outer->y};
      p.store = anchor;
    } else if (g.stored) {
      anchor = *g.stored;
    } else {
      anchor = area_anchor(g.window_area);
    }
    area = g.window_area;
  }
  // The clamp uses the area from the branch above: the cursor's monitor for Meeting, and the
  // dock's own monitor otherwise.
  DockPosition pos = area ? clamp_dock_position(anchor.right, anchor.top, size.width, size.height, *area)
                          : DockPosition{anchor.right - size.width, anchor.top};
  p.x = pos.x;
  p.y = pos.y;
  return p;
}

DockShowKind dock_show_kind(std::optional<std::uintptr_t> handle) {
  return handle ? DockShowKind::Inactive : DockShowKind::ByCompositor;
}

// ---- window-system calls ----

namespace {

// Function-local statics are built on first use, and that construction is thread-safe.
std::mutex& styles_mu() {
  static std::mutex m;
  return m;
}
std::map<std::uintptr_t, std::uint32_t>& styles() {
  static std::map<std::uintptr_t, std::uint32_t> s;
  return s;
}

// Saturating conversion to a 32-bit coordinate; not-a-number becomes 0.
double to_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // The clamp keeps the cast in range, and the cast truncates toward zero: 12.7 becomes 12 and
  // -0.5 becomes 0.
  return static_cast<double>(static_cast<std::int32_t>(std::clamp(v, lo, hi)));
}

void log_create_failure(const std::string& why) {
  zelqo::log::error(kTarget, "could not create the recorder dock: " + why);
}

}  // namespace

std::optional<std::uintptr_t> window_handle(zelqo::Window& window) {
  std::uintptr_t h = window.native_handle();
  // A zero handle is treated as having no handle, which is how present_dock picks the compositor
  // path.
  if (h == 0) return std::nullopt;
  return h;
}

std::uint32_t dock_style(std::uintptr_t handle) {
  std::lock_guard lock(styles_mu());
  auto it = styles().find(handle);
  return it == styles().end() ? 0 : it->second;
}

void set_dock_style(zelqo::Window& window, std::uintptr_t handle, std::uint32_t add, std::uint32_t remove) {
  std::uint32_t old_style, new_style;
  {
    std::lock_guard lock(styles_mu());
    // operator[] yields 0 for a handle seen for the first time, matching what dock_style reports
    // before any call.
    old_style = styles()[handle];
    new_style = (old_style | add) & ~remove;
    if (new_style == old_style) return;
    styles()[handle] = new_style;
  }
  // The window calls are made outside the lock, and only for the bits that flipped. Example: old
  // 3, remove kDockNoActivate gives new 1 and changed 2, so only set_focusable(true) runs.
  const std::uint32_t changed = old_style ^ new_style;
  if (changed & kDockNoActivate) (void)window.set_focusable((new_style & kDockNoActivate) == 0);
  if (changed & kDockToolWindow) (void)window.set_utility_hint((new_style & kDockToolWindow) != 0);
}

std::shared_ptr<DockState> dock_state(zelqo::App& app) { return app.try_state<DockState>(); }

std::optional<Rect> dock_work_area(zelqo::App& app, bool under_cursor) {
  zelqo::Window* ref = app.window(kDockLabel);
  if (!ref) ref = app.window("main");
  if (!ref) return std::nullopt;
  std::optional<zelqo::Monitor> monitor;
  if (under_cursor) {
    // The cursor position is reduced to 32-bit integers before the monitor lookup; a failed lookup
    // falls through to the window's own monitor.
    if (auto c = app.host().cursor_position()) monitor = ref->monitor_from_point(to_i32(c->first), to_i32(c->second));
  }
  if (!monitor) monitor = ref->current_monitor();
  if (!monitor) monitor = app.host().primary_monitor();
  if (!monitor) return std::nullopt;
  return logical_work_area(*monitor);
}

void layout_dock(zelqo::App& app, DockState& state, DockLayout layout) {
  zelqo::Window* w = app.window(kDockLabel);
  if (!w) return;
  DockGeometry g;
  // Meeting needs only the cursor's monitor; the other layouts need the window rectangle, the
  // saved anchor and the window's monitor.
  if (layout == DockLayout::Meeting) {
    g.cursor_area = dock_work_area(app, true);
  } else {
    if (auto outer = w->outer_rect(); outer.ok()) g.outer = outer.value();
    {
      // The lock is held only to copy the anchor, so no window-system call runs while it is held.
      std::lock_guard lock(state.mu);
      g.stored = state.anchor;
    }
    g.window_area = dock_work_area(app, false);
  }
  DockPlacement p = plan_dock_layout(layout, g);
  if (p.store) {
    std::lock_guard lock(state.mu);
    state.anchor = p.store;
  }
  (void)w->set_size(p.width, p.height);
  (void)w->set_position(p.x, p.y);
}

// Built hidden, so the first show happens in present_dock only after the layout pass has placed
// it.
zelqo::WindowConfig dock_window_config(DockPosition position) {
  zelqo::WindowConfig c;
  c.label = kDockLabel;
  c.url = "dock.html";
  c.title = "Zelqo recorder";
  const DockSize size = dock_size(DockLayout::Recording);
  c.width = size.width;
  c.height = size.height;
  c.x = position.x;
  c.y = position.y;
  c.resizable = false;
  c.focus = false;
  c.focusable = false;
  c.transparent = true;
  c.visible = false;
  c.decorations = false;
  c.always_on_top = true;
  c.visible_on_all_workspaces = true;
  c.skip_taskbar = true;
  c.shadow = false;
  return c;
}

namespace {

// False when the dock must not be shown this time (the failure is logged).
bool create_dock(zelqo::App& app) {
  const DockPosition start = dock_start_position(dock_work_area(app, true));
  auto built = app.host().build_window(app, dock_window_config(start), security::window_hooks(app));
  if (!built.ok()) {
    log_create_failure(built.error());
    return false;
  }
  zelqo::Window* w = built.value();
  // These two settings are applied again after creation, and a failure of either keeps the dock
  // from being shown this time.
  if (auto r = w->set_always_on_top(true); !r.ok()) {
    log_create_failure(r.error());
    return false;
  }
  if (auto r = w->set_skip_taskbar(true); !r.ok()) {
    log_create_failure(r.error());
    return false;
  }
  auto handle = window_handle(*w);
  if (!handle) {
    // A desktop without handles (Wayland) is no failure: the compositor places and stacks the
    // dock, which its creation settings already keep from taking the focus.
    zelqo::log::info(kTarget, "the recorder dock has no window handle; the desktop places it");
    return true;
  }
  // A new handle sets both style bits, so the pill is neither focusable nor listed in the task
  // switcher.
  set_dock_style(*w, *handle, kDockNoActivate | kDockToolWindow, 0);
  return true;
}

}  // namespace

void present_dock(zelqo::App& app, DockLayout layout) {
  // An existing window skips creation; a failed creation ends the present.
  if (!app.window(kDockLabel) && !create_dock(app)) return;
  DockState& state = app.state<DockState>();
  layout_dock(app, state, layout);
  (void)app.emit_to(kDockLabel, "dock://expanded", nlohmann::json(false));
  // The window is looked up again after the layout pass instead of reusing an earlier pointer.
  zelqo::Window* w = app.window(kDockLabel);
  if (!w) return;
  switch (dock_show_kind(window_handle(*w))) {
    case DockShowKind::Inactive:
      // Shown without activation, then raised above the others: the focus stays where it was.
      (void)w->show_inactive();
      (void)w->set_always_on_top(true);
      break;
    case DockShowKind::ByCompositor:
      (void)w->show();
      break;
  }
}

void show_dock(zelqo::App& app) {
  // The App is captured by reference, so it must outlive the posted task.
  app.post_main([&app] { present_dock(app, DockLayout::Recording); });
}

void hide_dock(zelqo::App& app) {
  if (auto* w = app.window(kDockLabel)) (void)w->hide();
}

bool recording_running(zelqo::App& app) {
  auto rs = app.try_state<recorder::RecorderState>();
  if (!rs) return false;
  // The slot is read under the recorder's own lock, so the answer matches a consistent moment.
  std::lock_guard lock(rs->running_mu);
  return rs->running.has_value();
}

bool meeting_prompt_pending(zelqo::App& app) {
  auto ms = app.try_state<meeting_detector::MeetingState>();
  return ms && meeting_detector::prompt_pending(*ms);
}

void hide_dock_when_due(zelqo::App& app, std::chrono::nanoseconds delay, zelqo::Clock& clock,
                        const std::stop_token& end) {
  // The sleep goes through the injected clock, so tests can pass time without waiting.
  clock.sleep_for(delay);
  // The application is ending: nothing is left to hide.
  if (end.stop_requested()) return;
  // Decided now, not when asked: a recording started meanwhile keeps the dock. The prompt is
  // looked at first: an answer that starts a recording drops it only once the recording runs.
  if (meeting_prompt_pending(app)) return;
  if (recording_running(app)) return;
  // The hide itself is posted, because hide_dock must run on the main thread.
  app.post_main([&app] { hide_dock(app); });
}

void hide_dock_after(zelqo::App& app, std::chrono::nanoseconds delay, zelqo::Clock& clock) {
  // No thread, no hide: the dock stays as it is.
  (void)app.threads().spawn("a delayed dock hide", [&app, &clock, delay](std::stop_token end) {
    hide_dock_when_due(app, delay, clock, end);
  });
}

}  // namespace zelqo_desktop_lib::dock
