// The GTK/WebKitGTK window host: one WebKitWebView per window with its own user content manager
// (so a call through the bridge names its window), the pages served from the asset store under
// the zelqo://localhost origin with the policy header, the bridge as a script message handler
// with reply, events pushed as script evaluations, and the window operations on GtkWindow and
// GdkMonitor. Every GTK call happens on the main thread; post_main and deliver_event may be
// called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/assets/assets.h"
#include "framework/window.h"
#include "framework/window_state.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GMainLoop GMainLoop;

namespace zelqo::gtk {

struct GtkHostOptions {
  // The pages; without a store every request is answered 404.
  std::shared_ptr<const assets::AssetStore> assets;
  // The "Content-Security-Policy" header of a page (by its asset key), given the host's channel
  // sources; empty: no header.
  std::function<std::string(std::string_view page, const std::vector<std::string>& channel_sources)> page_policy;
  // The windows' default icon, square RGBA.
  const unsigned char* default_icon_rgba = nullptr;
  int default_icon_size = 0;
  // The window-state plugin's store; none: nothing is kept.
  std::shared_ptr<window_state::Store> window_state;
  // The opener; none: the system's default handler (GIO).
  std::function<Status<>(const std::string& url)> opener;
  // The opener's reveal of a file in the file manager; none: not supported.
  std::function<Status<>(const std::filesystem::path& file)> reveal;
};

class GtkHost;

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(GtkHost& host, WindowConfig config, WindowHooks hooks);
  ~GtkWebWindow() override;
  GtkWebWindow(const GtkWebWindow&) = delete;
  GtkWebWindow& operator=(const GtkWebWindow&) = delete;

  const std::string& label() const override { return config_.label; }
  Status<> show() override;
  Status<> show_inactive() override;
  Status<> hide() override;
  Status<> unminimize() override;
  Status<> minimize() override;
  Status<> set_focus() override;
  Status<> toggle_maximize() override;
  bool is_maximized() override;
  bool is_visible() override;
  Status<> set_size(double width, double height) override;
  Status<> set_min_size(double width, double height) override;
  Status<> set_position(double x, double y) override;
  Result<Rect> outer_rect() override;
  Status<> set_always_on_top(bool on) override;
  Status<> set_skip_taskbar(bool skip) override;
  Status<> set_focusable(bool focusable) override;
  Status<> set_utility_hint(bool utility) override;
  Status<> start_dragging() override;
  Status<> set_theme(const std::string& theme) override;
  Status<> close() override;
  std::optional<Monitor> current_monitor() override;
  std::optional<Monitor> monitor_from_point(double x, double y) override;
  std::uintptr_t native_handle() override;

  WebKitWebView* web_view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  const WindowHooks& hooks() const { return hooks_; }
  GtkHost& host() const { return host_; }
  bool destroyed() const { return window_ == nullptr; }

  // Signal plumbing (main thread).
  void create_widgets(WebKitWebView* related, bool maximize, bool fullscreen);
  void on_destroyed();
  void note_geometry();
  void note_state(bool maximized, bool fullscreen);
  void note_button(unsigned button, double x_root, double y_root, unsigned time);
  void save_state();
  void emit(WindowEventKind kind);

 private:
  GtkHost& host_;
  WindowConfig config_;
  WindowHooks hooks_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  double min_w_ = 0, min_h_ = 0;
  bool maximized_ = false, fullscreen_ = false;
  std::optional<window_state::SavedState> tracked_;
  Rect last_rect_;
  struct Press {
    unsigned button;
    double x_root, y_root;
    unsigned time;
  };
  std::optional<Press> last_press_;
};

class GtkHost final : public WindowHost {
 public:
  // Opens the display (gtk_init_check) and prepares the web context; an error when there is no
  // display. Call on the thread that will run the loop.
  static Result<std::unique_ptr<GtkHost>> create(GtkHostOptions options);
  ~GtkHost() override;

  Result<Window*> build_window(App& app, const WindowConfig& config, WindowHooks hooks) override;
  Window* find_window(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override;
  std::vector<Monitor> monitors() override;
  void post_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void deliver_event(const std::string& target, const std::string& name, const nlohmann::ordered_json& payload) override;
  Status<> open_url(const std::string& url) override;
  Status<> reveal_file(const std::filesystem::path& file) override;
  // GtkFileChooserNative parented to the window, shown from the main loop; its response ends it.
  void pick_files(std::string_view window, const OpenFilesDialog& dialog, FilesPicked done) override;
  void pick_save_location(std::string_view window, const SaveFileDialog& dialog, SaveLocationPicked done) override;
  // Pages come only from the asset scheme (WebKitGTK serves no http form of it).
  std::vector<std::string> app_origins() const override;
  // None: the bridge is a script message handler, no URL the pages fetch.
  std::vector<std::string> channel_sources() const override;
  int run(App& app, std::function<void()> on_ready) override;
  Status<> request_exit(int code) override;
  std::optional<std::pair<double, double>> cursor_position() override;
  void set_exit_handler(std::function<void()> fn) override { on_exit_ = std::move(fn); }

  // Runs the main loop until pred holds or the time is up (tests drive the host this way
  // instead of run()). True when pred held.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  WebKitWebView* web_view(std::string_view label);

  // Plumbing for the windows and the signal handlers (main thread).
  App* app() const { return app_; }
  WebKitWebContext* web_context() const { return context_; }
  const GtkHostOptions& options() const { return options_; }
  void forget_window(const std::string& label);
  void handle_bridge_message(GtkWebWindow& window, void* js_value, void* reply);
  void serve_asset(void* scheme_request);
  // A file chooser's response (its GtkNativeDialog).
  void chooser_closed(void* native, int response);

 private:
  explicit GtkHost(GtkHostOptions options);
  struct Queue;
  // Shows a file chooser on the main thread; done gets its answer (none: cancelled).
  using FilesChosen = std::function<void(std::optional<std::vector<ChosenFile>>)>;
  void open_file_chooser(std::string window, bool save, std::function<void(void* chooser)> setup, FilesChosen done);
  // The choosers still open when the loop ends answer none.
  void cancel_choosers();

  GtkHostOptions options_;
  std::thread::id main_thread_;
  App* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<Queue> queue_;
  std::map<std::string, std::unique_ptr<GtkWebWindow>, std::less<>> windows_;
  std::vector<std::unique_ptr<GtkWebWindow>> closed_;  // callers may still hold a pointer
  WebKitWebView* first_view_ = nullptr;                // the views share its web process
  GMainLoop* loop_ = nullptr;
  std::optional<int> exit_code_;
  std::function<void()> on_exit_;
  std::map<void*, FilesChosen> choosers_;  // the open choosers (main thread)
};

// How the web engine paints, chosen from what the machine has: without a GPU render node the
// engine's GL is a software rasteriser whose context per view costs tens of MiB (a second window
// adds some 40 MiB to the shared web process), so pages are painted on the CPU instead. A choice
// already in the environment stands. Call before any thread starts: it sets the environment
// that the web processes inherit.
void choose_web_renderer();

// The engine's remote inspector stays closed: WEBKIT_INSPECTOR_SERVER or
// WEBKIT_INSPECTOR_HTTP_SERVER in the environment would open a port through which any local
// program drives the pages and the commands they may call (developer extras being off does not
// close it). A developer build (ZELQO_WEB_INSPECTOR) keeps them. Call before any thread starts
// and before the first web context.
void close_web_inspector();

// The script the host injects into every page at document start: window.__ZELQO_IPC__ with
// invoke(cmd, args, options), on(event, handler) and dispatch(event, payload).
std::string_view bridge_script();

}  // namespace zelqo::gtk
