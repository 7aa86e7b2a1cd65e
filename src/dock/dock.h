// The dock: the small always-on-top window "dock" that shows the recording pill, its expanded
// view and the offer to record a detected meeting. Created on first use, shown without taking
// the focus, placed at the top right of a monitor's work area.
#pragma once

#include <chrono>
#include <stop_token>
#include <cstdint>
#include <optional>

#include "dock/dock_state.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework/commands.h"
#include "framework/window.h"

namespace zelqo_desktop_lib::dock {

inline constexpr std::string_view kTarget = "zelqo_desktop_lib::dock";
inline constexpr const char* kDockLabel = "dock";

enum class DockLayout : std::uint8_t { Meeting = 0, Recording = 1, Expanded = 2 };

struct DockSize {
  double width = 0, height = 0;
};
// Logical pixels: Meeting 412 x 96, Recording 300 x 72, Expanded 600 x 470.
DockSize dock_size(DockLayout layout);

// Used when no monitor can be found.
inline constexpr DockAnchor kFallbackAnchor{1440, 25};

// ---- placement arithmetic (pure) ----

// A monitor's work area in logical pixels: the physical work area divided by its scale.
zelqo::Rect logical_work_area(const zelqo::Monitor& monitor);

struct DockPosition {
  double x = 0, y = 0;
  bool operator==(const DockPosition&) const = default;
};

// Keeps the dock's right edge at the anchor and its top at the anchor's top unless that would
// leave the area; a dock larger than the area sits at the area's left or top edge.
DockPosition clamp_dock_position(double right, double top, double width, double height, const zelqo::Rect& area);

// The top-right corner of an area, or the fallback anchor.
DockAnchor area_anchor(const std::optional<zelqo::Rect>& area);

// The start position of a new dock (300 x 72) given the work area under the cursor.
DockPosition dock_start_position(const std::optional<zelqo::Rect>& cursor_area);

// What the window system reports for one layout pass.
struct DockGeometry {
  std::optional<zelqo::Rect> cursor_area;  // dock_work_area with the cursor flag set
  std::optional<zelqo::Rect> window_area;  // dock_work_area with the cursor flag cleared
  std::optional<zelqo::Rect> outer;        // the dock's outer rectangle, logical
  std::optional<DockAnchor> stored;        // DockState's anchor
};

struct DockPlacement {
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<DockAnchor> store;  // the anchor to remember, if any
};

// The size and place of the dock for a layout.
DockPlacement plan_dock_layout(DockLayout layout, const DockGeometry& geometry);

// How every present shows the dock, the first one included. With a native handle: without
// activation, then raised above the other windows. Without one (Wayland, where a program neither
// places nor stacks its own windows): the framework's show, at the place the compositor chooses,
// always on top where the compositor honours it.
enum class DockShowKind : std::uint8_t { Inactive, ByCompositor };
DockShowKind dock_show_kind(std::optional<std::uintptr_t> handle);

// ---- window-system calls ----

// The dock's window styles, as bits. The window host maps them to its window system: a tool
// window is the utility hint (kept off the task switcher), no-activate is "accept focus" false.
enum DockStyle : std::uint32_t {
  kDockToolWindow = 1u << 0,
  kDockNoActivate = 1u << 1,
};

// The window's native handle, or none.
std::optional<std::uintptr_t> window_handle(zelqo::Window& window);
// new = (old | add) & ~remove; applied only when it differs. Failures are ignored.
void set_dock_style(zelqo::Window& window, std::uintptr_t handle, std::uint32_t add, std::uint32_t remove);
// The style bits last applied to a handle (0 before the first call).
std::uint32_t dock_style(std::uintptr_t handle);

std::shared_ptr<DockState> dock_state(zelqo::App& app);

// The work area (logical) of the monitor under the cursor (cursor flag) or of the reference
// window ("dock", else "main"), else the primary monitor; none without a reference window.
std::optional<zelqo::Rect> dock_work_area(zelqo::App& app, bool under_cursor);

// Main thread. Sizes and places the dock if it exists.
void layout_dock(zelqo::App& app, DockState& state, DockLayout layout);

// The dock window's creation settings at a start position.
zelqo::WindowConfig dock_window_config(DockPosition position);

// Main thread: creates the dock when needed, lays it out, tells its page it is collapsed and
// shows it without activating it.
void present_dock(zelqo::App& app, DockLayout layout);
// Any thread: posts present_dock with the Recording layout.
void show_dock(zelqo::App& app);
// Main thread: hides the dock if it exists.
void hide_dock(zelqo::App& app);
// Any thread, returns at once. After the delay, hides the dock unless a recording runs or a
// meeting prompt is pending (checked then, not now).
void hide_dock_after(zelqo::App& app, std::chrono::nanoseconds delay, zelqo::Clock& clock = zelqo::system_clock());
// The hide thread's work on the calling thread: sleeps, decides, posts hide_dock (not once the
// application's end has asked its threads to stop).
void hide_dock_when_due(zelqo::App& app, std::chrono::nanoseconds delay, zelqo::Clock& clock,
                        const std::stop_token& end = {});

// True while a recording runs (the recorder's running slot, under its lock).
bool recording_running(zelqo::App& app);
// True when meeting detection is registered and its prompt is pending.
bool meeting_prompt_pending(zelqo::App& app);

// The commands dock_hide, dock_set_expanded and dock_open_note.
zelqo::CommandList commands();

}  // namespace zelqo_desktop_lib::dock
