/*
 * Drives windows over two byte streams as JSON lines: every window operation, event, opener call
 * and dialog request goes out as one JSON object per line, and each request line read from the
 * input (page calls, dialog answers, closes, navigations, second launches, cursor moves) is posted
 * to the main queue and handled there. HeadlessWindow keeps only the state its own operations
 * imply and writes through the host's write_line. run starts a reader thread that splits the input
 * into lines, then drains the queue on the calling thread until request_exit sets a code. When the
 * input ends, open dialogs are answered none and "main" is closed, or the host exits with 0 when
 * there is no main window. Monitors and cursor come from ZELQO_HEADLESS_MONITOR or the setters,
 * under their own mutex.
 */
#include "framework/headless/headless_host.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "framework/app.h"
#include "framework/assets/assets.h"
#include "framework/page_call.h"
#include "platform/streams.h"

namespace zelqo {

using ojson = nlohmann::ordered_json;

// ---- windows ----

namespace {
// Handles count up from 0x1000; the atomic increment keeps two concurrent calls from getting the
// same value.
std::uintptr_t next_window_handle() {
  static std::atomic<std::uintptr_t> next{0x1000};
  return next++;
}
}  // namespace

HeadlessWindow::HeadlessWindow(HeadlessHost& host, WindowConfig config, WindowHooks hooks)
    : host_(host), config_(std::move(config)), hooks_(std::move(hooks)), handle_(next_window_handle()) {
  // A missing x or y becomes 0; from here rect_ changes only through set_size and set_position.
  rect_ = Rect{config_.x.value_or(0), config_.y.value_or(0), config_.width, config_.height};
  visible_ = config_.visible;
}

// The handle is only an identifier, and it is 0 unless the host's native_handles() holds.
std::uintptr_t HeadlessWindow::native_handle() { return host_.native_handles() ? handle_ : 0; }

// Builds {"window": label, "op": name} and copies the extra members after them, so an extra member
// named "window" or "op" would replace those. It always reports success.
Status<> HeadlessWindow::op(const std::string& name, ojson extra) {
  ojson line;
  line["window"] = config_.label;
  line["op"] = name;
  for (auto& [k, v] : extra.items()) line[k] = v;
  host_.write_line(line);
  return ok_unit();
}

Status<> HeadlessWindow::show() {
  visible_ = true;
  return op("show");
}
Status<> HeadlessWindow::show_inactive() {
  visible_ = true;
  return op("show_inactive");
}
Status<> HeadlessWindow::set_focusable(bool focusable) { return op("set_focusable", {{"value", focusable}}); }
Status<> HeadlessWindow::set_utility_hint(bool utility) { return op("set_utility_hint", {{"value", utility}}); }
Status<> HeadlessWindow::hide() {
  visible_ = false;
  return op("hide");
}
Status<> HeadlessWindow::unminimize() {
  minimized_ = false;
  return op("unminimize");
}
Status<> HeadlessWindow::minimize() {
  minimized_ = true;
  return op("minimize");
}
Status<> HeadlessWindow::set_focus() { return op("set_focus"); }
// Flips the local flag and reports the new value: from false, the first call writes "maximized":
// true.
Status<> HeadlessWindow::toggle_maximize() {
  maximized_ = !maximized_;
  return op("toggle_maximize", {{"maximized", maximized_}});
}
Status<> HeadlessWindow::set_size(double w, double h) {
  rect_.width = w;
  rect_.height = h;
  return op("set_size", {{"width", w}, {"height", h}});
}
Status<> HeadlessWindow::set_min_size(double w, double h) { return op("set_min_size", {{"width", w}, {"height", h}}); }
Status<> HeadlessWindow::set_position(double x, double y) {
  rect_.x = x;
  rect_.y = y;
  return op("set_position", {{"x", x}, {"y", y}});
}
Status<> HeadlessWindow::set_always_on_top(bool on) { return op("set_always_on_top", {{"value", on}}); }
Status<> HeadlessWindow::set_skip_taskbar(bool skip) { return op("set_skip_taskbar", {{"value", skip}}); }
Status<> HeadlessWindow::start_dragging() { return op("start_dragging"); }
Status<> HeadlessWindow::set_theme(const std::string& theme) { return op("set_theme", {{"theme", theme}}); }

Status<> HeadlessWindow::close() {
  // The close request goes to the listener first; the window then closes.
  std::string label = config_.label;
  if (hooks_.on_event) hooks_.on_event(WindowEvent{WindowEventKind::CloseRequested});
  host_.remove_window(label);
  return ok_unit();
}

std::optional<Monitor> HeadlessWindow::current_monitor() {
  // Takes the monitor under the window's centre: a rect at 100,100 of 800x600 looks at 500,400.
  return monitor_from_point(rect_.x + rect_.width / 2, rect_.y + rect_.height / 2);
}

std::optional<Monitor> HeadlessWindow::monitor_from_point(double x, double y) {
  // The right and bottom edges are excluded: on a 1920x1080 monitor at the origin, x = 1920
  // matches no monitor.
  for (const auto& m : host_.monitors())
    if (x >= m.area.x && y >= m.area.y && x < m.area.x + m.area.width && y < m.area.y + m.area.height) return m;
  return std::nullopt;
}

// ---- host ----

namespace {
// ZELQO_HEADLESS_MONITOR="WxH" or "WxH@scale": one monitor at the origin whose work area is
// the whole screen (physical pixels). Without it the host has no monitor.
std::vector<Monitor> monitors_from_env() {
  const char* monitor_text = std::getenv("ZELQO_HEADLESS_MONITOR");
  if (!monitor_text || !*monitor_text) return {};
  double w = 0, h = 0, scale = 1;
  // "1920x1080" gives two conversions and keeps scale 1; "1920x1080@2" gives three. Fewer than two
  // numbers, or a size not above zero, means no monitor.
  if (std::sscanf(monitor_text, "%lfx%lf@%lf", &w, &h, &scale) < 2 || w <= 0 || h <= 0) return {};
  // The full area and the work area are the same rect; a scale not above zero falls back to 1.
  Monitor m{"headless-0", Rect{0, 0, w, h}, Rect{0, 0, w, h}, scale > 0 ? scale : 1};
  return {m};
}
}  // namespace

// The environment is read once, here; set_monitors replaces the list later.
HeadlessHost::HeadlessHost(std::FILE* in, std::FILE* out) : in_(in), out_(out), monitors_(monitors_from_env()) {}

HeadlessHost::~HeadlessHost() = default;

Result<Window*> HeadlessHost::build_window(App&, const WindowConfig& config, WindowHooks hooks) {
  // A duplicate label is refused before any line is written.
  if (find_window(config.label)) return err(std::string("a window with the label \"" + config.label + "\" already exists"));
  auto w = std::make_unique<HeadlessWindow>(*this, config, std::move(hooks));
  ojson line;
  line["window"] = config.label;
  line["op"] = "create";
  line["url"] = config.url;
  line["width"] = config.width;
  line["height"] = config.height;
  // Unset optional values go out as JSON null.
  line["min_width"] = config.min_width ? ojson(*config.min_width) : ojson();
  line["min_height"] = config.min_height ? ojson(*config.min_height) : ojson();
  line["visible"] = config.visible;
  line["decorations"] = config.decorations;
  line["always_on_top"] = config.always_on_top;
  line["skip_taskbar"] = config.skip_taskbar;
  line["focus"] = config.focus;
  line["title"] = config.title;
  line["x"] = config.x ? ojson(*config.x) : ojson();
  line["y"] = config.y ? ojson(*config.y) : ojson();
  line["resizable"] = config.resizable;
  line["transparent"] = config.transparent;
  line["focusable"] = config.focusable;
  line["visible_on_all_workspaces"] = config.visible_on_all_workspaces;
  line["shadow"] = config.shadow;
  // The create line is written before the window is stored, so find_window does not see it yet
  // when the line leaves.
  write_line(line);
  Window* raw = w.get();
  windows_[config.label] = std::move(w);
  return raw;
}

Window* HeadlessHost::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void HeadlessHost::remove_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Kept alive until the host ends: callers may still hold the pointer this turn.
  static std::vector<std::unique_ptr<HeadlessWindow>> graveyard;
  graveyard.push_back(std::move(it->second));
  windows_.erase(it);
  // Written after the erase, so from this line on find_window no longer returns the window.
  write_line({{"window", label}, {"op", "destroyed"}});
}

std::optional<Monitor> HeadlessHost::primary_monitor() {
  // screen_mu_ guards monitors_ and cursor_, so a reader gets a whole copy while a setter replaces
  // them.
  std::lock_guard lock(screen_mu_);
  if (monitors_.empty()) return std::nullopt;
  return monitors_.front();
}

std::vector<Monitor> HeadlessHost::monitors() {
  std::lock_guard lock(screen_mu_);
  return monitors_;
}

void HeadlessHost::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(screen_mu_);
  monitors_ = std::move(monitors);
}

std::optional<std::pair<double, double>> HeadlessHost::cursor_position() {
  std::lock_guard lock(screen_mu_);
  return cursor_;
}

void HeadlessHost::set_cursor_position(std::optional<std::pair<double, double>> position) {
  std::lock_guard lock(screen_mu_);
  cursor_ = position;
}

void HeadlessHost::post_main(std::function<void()> fn) {
  {
    // run drains this queue; notify_one wakes its single wait.
    std::lock_guard lock(q_mu_);
    queue_.push_back(std::move(fn));
  }
  q_cv_.notify_one();
}

void HeadlessHost::write_line(const ojson& line) {
  // The text is built before the lock; out_mu_ only keeps lines from different threads from
  // interleaving, and the flush lets the reading side see each line at once.
  std::string s = dump_json(line) + "\n";
  std::lock_guard lock(out_mu_);
  std::fwrite(s.data(), 1, s.size(), out_);
  std::fflush(out_);
}

// The target is written as given; it is not checked against the open windows.
void HeadlessHost::deliver_event(const std::string& target, const std::string& name, const ojson& payload) {
  ojson line;
  line["event"] = name;
  line["target"] = target;
  line["payload"] = payload;
  write_line(line);
}

std::vector<std::string> HeadlessHost::app_origins() const { return {assets::scheme_origin()}; }
std::vector<std::string> HeadlessHost::channel_sources() const { return {}; }

Status<> HeadlessHost::open_url(const std::string& url) {
  // Nothing is opened; the request is only reported.
  write_line({{"opener", url}});
  return ok_unit();
}

Status<> HeadlessHost::reveal_file(const std::filesystem::path& file) {
  write_line({{"opener", file_uri(file)}, {"reveal", file.string()}});
  return ok_unit();
}

void HeadlessHost::ask_dialog(ojson request, DialogAnswered answered) {
  long long id = 0;
  {
    std::lock_guard lock(dialog_mu_);
    // After the input has ended no answer can arrive, so no waiter is kept and id stays 0, which
    // the check below answers with none.
    if (!input_ended_) {
      id = next_dialog_++;
      // Waiting before the line goes out: its answer may follow at once.
      dialog_waiters_.emplace(id, std::move(answered));
    }
  }
  if (id == 0) return answered(std::nullopt);
  ojson line;
  // "dialog" is set first and "id" second so the ordered JSON puts them ahead of the other
  // members.
  line["dialog"] = request["dialog"];
  line["id"] = id;
  for (auto& [k, v] : request.items())
    if (k != "dialog") line[k] = v;
  write_line(line);
}

void HeadlessHost::answer_dialog(const ojson& msg) {
  const auto& k = msg["dialog_answer"];
  // Only an integer id is accepted; a second answer to the same id finds no waiter and gets an
  // error line.
  if (!k.is_number_integer()) return write_line({{"error", "\"dialog_answer\" must be a dialog id"}});
  DialogAnswered answered;
  {
    std::lock_guard lock(dialog_mu_);
    auto it = dialog_waiters_.find(k.get<long long>());
    if (it == dialog_waiters_.end()) {
      write_line({{"error", "no open dialog " + k.dump()}});
      return;
    }
    answered = std::move(it->second);
    dialog_waiters_.erase(it);
  }
  // The waiter is taken out under the lock but called after it is released, so a callback that
  // asks another dialog takes dialog_mu_ afresh.
  answered(msg);
}

void HeadlessHost::cancel_dialogs() {
  std::map<long long, DialogAnswered> open;
  {
    std::lock_guard lock(dialog_mu_);
    // From now on ask_dialog answers none at once; the swap empties the map so each waiter is
    // called once, outside the lock.
    input_ended_ = true;
    open.swap(dialog_waiters_);
  }
  for (auto& [id, answered] : open) answered(std::nullopt);
}

namespace {
// A string answer's location; anything else is a location without a local path.
ChosenFile chosen(const ojson& v) {
  if (v.is_string()) return chosen_file_from_text(v.get<std::string>());
  // A non-string answer, such as an object, becomes its JSON text with no local path.
  return ChosenFile{std::nullopt, v.dump()};
}
}  // namespace

void HeadlessHost::pick_files(std::string_view window, const OpenFilesDialog& dialog, FilesPicked done) {
  ojson filters = ojson::array();
  for (const auto& f : dialog.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
  ask_dialog({{"dialog", "open"}, {"window", std::string(window)}, {"multiple", dialog.multiple},
              {"filters", std::move(filters)}},
             [done = std::move(done)](std::optional<ojson> answer) {
               if (!answer) return done(std::nullopt);
               auto it = answer->find("paths");
               // A missing or non-array "paths" counts as cancelled; each entry goes through
               // chosen.
               if (it == answer->end() || !it->is_array()) return done(std::nullopt);
               std::vector<ChosenFile> out;
               for (const auto& p : *it) out.push_back(chosen(p));
               done(std::move(out));
             });
}

void HeadlessHost::pick_save_location(std::string_view window, const SaveFileDialog& dialog, SaveLocationPicked done) {
  ask_dialog({{"dialog", "save"}, {"window", std::string(window)}, {"file_name", dialog.file_name}},
             [done = std::move(done)](std::optional<ojson> answer) {
               if (!answer) return done(std::nullopt);
               auto it = answer->find("path");
               // A null "path" counts as cancelled.
               if (it == answer->end() || it->is_null()) return done(std::nullopt);
               done(chosen(*it));
             });
}

Status<> HeadlessHost::request_exit(int code) {
  {
    std::lock_guard lock(q_mu_);
    // The first code wins; later requests leave it as it is.
    if (!exit_code_) exit_code_ = code;
  }
  q_cv_.notify_all();
  return ok_unit();
}

namespace {
// The line's window label: "main" when absent, none when it is not a string.
std::optional<std::string> window_label(const ojson& msg) {
  auto it = msg.find("window");
  if (it == msg.end()) return std::string("main");
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

// A line is handled by the first member found, in this order: cmd, dialog_answer, close,
// navigate/new_window/download, second_launch, cursor.
void HeadlessHost::handle_line(App& app, InputLine line) {
  const std::string& text = line.json;
  // A line of only spaces, tabs and carriage returns is skipped without a reply.
  if (text.find_first_not_of(" \t\r") == std::string::npos) return;
  ojson msg = ojson::parse(text, nullptr, false);
  auto fail = [&](const std::string& why) { write_line({{"error", why}}); };
  if (msg.is_discarded() || !msg.is_object()) return fail("not a JSON object");
  const auto label = window_label(msg);
  if (!label) return fail("\"window\" must be a window label");

  if (msg.contains("cmd")) {
    // Read from the text, where a member named twice can still be seen; a body decoded while
    // the line was read goes on as it is.
    auto page_call = read_page_call(InputLine{text, std::move(line.body)});
    if (!page_call.ok()) return fail(page_call.error());
    PageCall& pc = page_call.value();
    // The reply echoes "id" as given, null when absent, beside "ok" or "err".
    ojson id = msg.value("id", ojson());
    const std::string& window = *label;
    InvokeCall call{pc.command, std::move(pc.args), std::move(pc.body), window, true,
                    Resolver([this, id](bool ok, const ojson& v) { write_line({{"id", id}, {ok ? "ok" : "err", v}}); },
                             pc.command),
                    std::move(pc.repeated_members)};
    // Calls come from the pages of the two windows; the permission check goes by the label.
    if (window != "main" && window != "dock") return fail("\"window\" must be \"main\" or \"dock\"");
    app.handle_invoke(std::move(call));
    return;
  }
  if (msg.contains("dialog_answer")) return answer_dialog(msg);
  if (msg.contains("close")) {
    if (!msg["close"].is_string()) return fail("\"close\" must be a window label");
    auto* w = find_window(msg["close"].get<std::string>());
    if (!w) return fail("no window \"" + msg["close"].get<std::string>() + "\"");
    (void)w->close();
    return;
  }
  if (msg.contains("navigate") || msg.contains("new_window") || msg.contains("download")) {
    // With more than one of these members, navigate wins over new_window, and new_window over
    // download.
    std::string kind = msg.contains("navigate") ? "navigate" : msg.contains("new_window") ? "new_window" : "download";
    if (!msg[kind].is_string()) return fail("\"" + kind + "\" must be a URL");
    std::string url = msg[kind].get<std::string>();
    auto* w = static_cast<HeadlessWindow*>(find_window(*label));
    if (!w) return fail("no window \"" + *label + "\"");
    const auto& h = w->hooks();
    bool allowed = false;
    // Without a hook, navigation and download are allowed; a new_window line always reports
    // allowed false, whatever the hook does.
    if (kind == "navigate") allowed = h.navigation ? h.navigation(url) : true;
    else if (kind == "new_window") {
      if (h.new_window) h.new_window(url);
    } else allowed = h.download ? h.download(url) : true;
    write_line({{kind, url}, {"window", *label}, {"allowed", allowed}});
    return;
  }
  if (msg.contains("second_launch")) {
    if (!msg["second_launch"].is_array()) return fail("\"second_launch\" must be an argument list");
    std::vector<std::string> args;
    // Non-string arguments are passed as their JSON text: 3 becomes "3".
    for (auto& a : msg["second_launch"]) args.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    if (second_launch_) second_launch_(args);
    return;
  }
  if (msg.contains("cursor")) {
    const auto& c = msg["cursor"];
    // null clears the cursor position, so cursor_position answers none.
    if (c.is_null()) return set_cursor_position(std::nullopt);
    if (!c.is_array() || c.size() != 2 || !c[0].is_number() || !c[1].is_number())
      return fail("\"cursor\" must be [x, y] or null");
    return set_cursor_position(std::make_pair(c[0].get<double>(), c[1].get<double>()));
  }
  fail("unknown request");
}

int HeadlessHost::run(App& app, std::function<void()> on_ready) {
  // The calling thread is recorded as the main thread before on_ready runs.
  main_thread_ = std::this_thread::get_id();
  on_ready();
  // Written after on_ready, so the create lines of windows built there come before "ready".
  write_line({{"ready", true}});
  // The stream is taken by value: a reader that starts late never reads another host's members.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread reader([this, &app, in = in_, ended] {
    LineReader lines([this, &app](InputLine l) {
      // The shared pointer keeps the posted function copyable, as std::function requires, without
      // copying the line.
      post_main([this, &app, l = std::make_shared<InputLine>(std::move(l))]() mutable { handle_line(app, std::move(*l)); });
    });
    // Not fread: a line must go on as soon as it has arrived.
    std::vector<char> buf(1u << 20);
    for (;;) {
      // Woken every 100 ms, so that the end of the loop can join it while the input stays open.
      const bool ready = zelqo_desktop_lib::platform::wait_readable(in, std::chrono::milliseconds(100));
      if (ended->load()) return;
      if (!ready) continue;
      const long n = zelqo_desktop_lib::platform::read_available(in, buf.data(), buf.size());
      // End of input or a read error ends the loop the same way.
      if (n <= 0) break;
      lines.feed(buf.data(), static_cast<std::size_t>(n));
    }
    lines.finish();
    // Nobody is left to answer an open dialog.
    cancel_dialogs();
    // The end of input closes the main window, as a person closing it would.
    post_main([this] {
      if (auto* w = find_window("main")) (void)w->close();
      else (void)request_exit(0);
    });
  });
  int code = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(q_mu_);
      q_cv_.wait(lock, [&] { return !queue_.empty() || exit_code_.has_value(); });
      // Once an exit code is set the loop stops, even with work still queued; those functions
      // never run.
      if (exit_code_ && queue_.empty()) {
        code = *exit_code_;
        break;
      }
      if (exit_code_) {
        code = *exit_code_;
        break;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run outside the lock, so the function may itself post work or request exit.
    fn();
  }
  // Input that arrives now is not handled any more, and nobody answers a dialog still open.
  ended->store(true);
  reader.join();
  // Answers none to dialogs still open when the exit came before the input ended; if the reader
  // already cancelled them, the map is empty.
  cancel_dialogs();
  if (on_exit_) on_exit_();
  // The exit line is the last output, written after the exit handler has run.
  write_line({{"exit", code}});
  return code;
}

}  // namespace zelqo
