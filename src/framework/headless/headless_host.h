// The headless window host: the windows by label, the same bridge, permissions and events as the
// GTK host, without a display. It speaks JSON lines (README: "The headless host").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "framework/line_reader.h"
#include "framework/window.h"

namespace zelqo {

class HeadlessHost;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessHost& host, WindowConfig config, WindowHooks hooks);
  const std::string& label() const override { return config_.label; }
  Status<> show() override;
  Status<> hide() override;
  Status<> unminimize() override;
  Status<> minimize() override;
  Status<> set_focus() override;
  Status<> toggle_maximize() override;
  bool is_maximized() override { return maximized_; }
  bool is_visible() override { return visible_; }
  Status<> set_size(double width, double height) override;
  Status<> set_min_size(double width, double height) override;
  Status<> set_position(double x, double y) override;
  Result<Rect> outer_rect() override { return rect_; }
  Status<> set_always_on_top(bool on) override;
  Status<> set_skip_taskbar(bool skip) override;
  Status<> start_dragging() override;
  Status<> set_theme(const std::string& theme) override;
  Status<> close() override;
  std::optional<Monitor> current_monitor() override;
  std::optional<Monitor> monitor_from_point(double x, double y) override;
  // A stand-in handle, unique per window, so code that needs one works as with a real host; 0
  // while the host gives none (set_native_handles).
  std::uintptr_t native_handle() override;
  Status<> show_inactive() override;
  Status<> set_focusable(bool focusable) override;
  Status<> set_utility_hint(bool utility) override;

  const WindowHooks& hooks() const { return hooks_; }
  const WindowConfig& config() const { return config_; }

 private:
  Status<> op(const std::string& name, nlohmann::ordered_json extra = nlohmann::ordered_json::object());
  HeadlessHost& host_;
  WindowConfig config_;
  WindowHooks hooks_;
  Rect rect_;
  std::uintptr_t handle_;
  bool visible_ = false, maximized_ = false, minimized_ = false;
};

class HeadlessHost final : public WindowHost {
 public:
  // in/out: the line streams (stdin/stdout by default).
  explicit HeadlessHost(std::FILE* in = stdin, std::FILE* out = stdout);
  ~HeadlessHost() override;

  Result<Window*> build_window(App& app, const WindowConfig& config, WindowHooks hooks) override;
  Window* find_window(std::string_view label) override;
  std::optional<Monitor> primary_monitor() override;
  std::vector<Monitor> monitors() override;
  void post_main(std::function<void()> fn) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void deliver_event(const std::string& target, const std::string& name, const nlohmann::ordered_json& payload) override;
  Status<> open_url(const std::string& url) override;
  // {"opener": FILE-URI, "reveal": PATH}.
  Status<> reveal_file(const std::filesystem::path& file) override;
  // {"dialog": "open"|"save", "id": K, "window": L, ...}, answered by {"dialog_answer": K, ...}.
  // Any number may be open at once; the end of input (or of the loop) cancels those still open.
  void pick_files(std::string_view window, const OpenFilesDialog& dialog, FilesPicked done) override;
  void pick_save_location(std::string_view window, const SaveFileDialog& dialog, SaveLocationPicked done) override;
  // The origin the Linux window host serves, which this host stands in for.
  std::vector<std::string> app_origins() const override;
  // Those of the Linux window host: none.
  std::vector<std::string> channel_sources() const override;
  int run(App& app, std::function<void()> on_ready) override;
  Status<> request_exit(int code) override;

  // Writes one line of output.
  void write_line(const nlohmann::ordered_json& line);
  // Handles one input line (on the main thread).
  void handle_line(App& app, const std::string& line) { handle_line(app, InputLine{line, std::nullopt}); }
  void handle_line(App& app, InputLine line);
  void remove_window(const std::string& label);
  // A later launch's argument list ({"second_launch": [...]}), and the run loop's exit event.
  void set_second_launch_handler(std::function<void(const std::vector<std::string>&)> fn) override {
    second_launch_ = std::move(fn);
  }
  void set_exit_handler(std::function<void()> fn) override { on_exit_ = std::move(fn); }
  std::optional<std::pair<double, double>> cursor_position() override;
  // Test settings: the monitors (physical pixels) and the cursor; {"cursor": [x, y]} sets it too.
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor_position(std::optional<std::pair<double, double>> position);
  // Whether windows have a native handle (true at start); false is a desktop without one, such
  // as Wayland, where the compositor alone places and stacks the windows.
  void set_native_handles(bool on) { native_handles_ = on; }
  bool native_handles() const { return native_handles_; }

 private:
  std::FILE* in_;
  std::FILE* out_;
  std::mutex out_mu_;
  std::mutex q_mu_;
  std::condition_variable q_cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::thread::id main_thread_;
  std::map<std::string, std::unique_ptr<HeadlessWindow>, std::less<>> windows_;
  mutable std::mutex screen_mu_;
  std::vector<Monitor> monitors_;
  std::optional<std::pair<double, double>> cursor_;
  std::atomic<bool> native_handles_{true};
  std::function<void(const std::vector<std::string>&)> second_launch_;
  std::function<void()> on_exit_;

  // Dialogs waiting for their answer line, by id; the answer is the line itself (none: the
  // input ended first).
  using DialogAnswered = std::function<void(std::optional<nlohmann::ordered_json>)>;
  void ask_dialog(nlohmann::ordered_json request, DialogAnswered answered);
  void answer_dialog(const nlohmann::ordered_json& msg);
  void cancel_dialogs();
  std::mutex dialog_mu_;
  std::map<long long, DialogAnswered> dialog_waiters_;
  long long next_dialog_ = 1;
  bool input_ended_ = false;
};

}  // namespace zelqo
