// Windows and the host that shows them. Two hosts implement this: the GTK/WebKitGTK host (real
// windows) and the headless host (the same windows by label, JSON lines on stdin/stdout).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/dialog.h"
#include "framework/result.h"

namespace zelqo {

// Sizes and positions of monitors are in physical pixels; windows take logical pixels.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

struct Monitor {
  std::string name;
  Rect area;       // physical
  Rect work_area;  // physical
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// A window's settings, from a configuration entry or from code.
struct WindowConfig {
  std::string label;
  std::string url;  // an asset path such as "index.html"
  std::string title;
  bool create = true;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool center = false;
  bool transparent = false;
  bool decorations = true;
  bool resizable = true;
  bool visible = true;
  bool focus = true;       // takes focus when shown
  bool focusable = true;   // can take focus at all
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible_on_all_workspaces = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  std::vector<std::string> effects;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
struct WindowEvent {
  WindowEventKind kind;
};

struct WindowHooks {
  std::function<bool(const std::string& url)> navigation;  // true lets the page load
  std::function<void(const std::string& url)> new_window;  // no window is ever created
  std::function<bool(const std::string& url)> download;    // true lets a download start
  std::function<void(const WindowEvent&)> on_event;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status<> show() = 0;
  virtual Status<> hide() = 0;
  virtual Status<> unminimize() = 0;
  virtual Status<> minimize() = 0;
  virtual Status<> set_focus() = 0;
  virtual Status<> toggle_maximize() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_visible() = 0;
  // Inner size and outer position, logical pixels.
  virtual Status<> set_size(double width, double height) = 0;
  virtual Status<> set_min_size(double width, double height) = 0;
  virtual Status<> set_position(double x, double y) = 0;
  virtual Result<Rect> outer_rect() = 0;
  virtual Status<> set_always_on_top(bool on) = 0;
  virtual Status<> set_skip_taskbar(bool skip) = 0;
  virtual Status<> start_dragging() = 0;
  virtual Status<> set_theme(const std::string& theme) = 0;
  // Asks the window to close (its close request goes to the event listener first).
  virtual Status<> close() = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  // Physical coordinates.
  virtual std::optional<Monitor> monitor_from_point(double x, double y) = 0;
  // The native handle (an X11 window id, 0 where there is none).
  virtual std::uintptr_t native_handle() = 0;
  // Shows the window without activating it: the keyboard focus stays where it is.
  virtual Status<> show_inactive() { return show(); }
  // Whether the window may take the keyboard focus at all (X11: the "accept focus" hint).
  virtual Status<> set_focusable(bool) { return err(std::string("set_focusable is not supported by this host")); }
  // A small tool window: no taskbar or pager entry, not in the window switcher (X11: the utility
  // type hint with the skip-taskbar and skip-pager states).
  virtual Status<> set_utility_hint(bool) { return err(std::string("set_utility_hint is not supported by this host")); }
};

class App;

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual Result<Window*> build_window(App& app, const WindowConfig& config, WindowHooks hooks) = 0;
  virtual Window* find_window(std::string_view label) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual std::vector<Monitor> monitors() = 0;
  // Runs fn on the main thread, in order.
  virtual void post_main(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;
  // Sends an event to the pages: target "*" for every window, else a label.
  virtual void deliver_event(const std::string& target, const std::string& name, const nlohmann::ordered_json& payload) = 0;
  // The opener: a URL with the system's default handler.
  virtual Status<> open_url(const std::string& url) = 0;
  // The opener's reveal: the file's folder in the file manager with the file selected.
  virtual Status<> reveal_file(const std::filesystem::path& file) {
    (void)file;
    return err(std::string("reveal_file is not supported by this host"));
  }
  // The dialog plugin. Each opens its dialog and returns at once, from any thread; `done` runs
  // exactly once, when the person has closed it, on a thread of the host (or inside the call
  // when no dialog opens): none when the dialog was cancelled, could not be shown, or the loop
  // ended while it was open.
  using FilesPicked = std::function<void(std::optional<std::vector<ChosenFile>>)>;
  using SaveLocationPicked = std::function<void(std::optional<ChosenFile>)>;
  virtual void pick_files(std::string_view window, const OpenFilesDialog& dialog, FilesPicked done) {
    (void)window, (void)dialog;
    done(std::nullopt);
  }
  virtual void pick_save_location(std::string_view window, const SaveFileDialog& dialog, SaveLocationPicked done) {
    (void)window, (void)dialog;
    done(std::nullopt);
  }
  // The origins this host serves the program's pages from ("zelqo://localhost"): the only pages
  // that may load in its windows.
  virtual std::vector<std::string> app_origins() const = 0;
  // The content-security-policy sources of the command channel it gives the pages, if the pages
  // reach it through a URL at all: the policy names no channel a host does not serve.
  virtual std::vector<std::string> channel_sources() const = 0;
  // Runs the event loop on the calling (main) thread; on_ready runs once when it is ready.
  // Returns the exit code.
  virtual int run(App& app, std::function<void()> on_ready) = 0;
  // Asks the event loop to end with the code.
  virtual Status<> request_exit(int code) = 0;
  // The mouse cursor's position in physical pixels, when it can be read.
  virtual std::optional<std::pair<double, double>> cursor_position() { return std::nullopt; }
  // The run loop's exit event: fn runs on the main thread once the loop has ended, before run
  // returns.
  virtual void set_exit_handler(std::function<void()> fn) { (void)fn; }
  // A later launch's argument list as the host itself may deliver it (the headless host's
  // {"second_launch": [...]} line); runs on the main thread.
  virtual void set_second_launch_handler(std::function<void(const std::vector<std::string>&)> fn) { (void)fn; }
};

}  // namespace zelqo
