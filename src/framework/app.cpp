/*
 * Implements the application handle's event fan-out, command dispatch and deep-link handling.
 * Events go first to in-process listeners matched by exact name and then to the window host. An
 * invoke passes the table check, then the permission check, then the framework's own event and
 * window commands, and last the program's handler, each answering through the call's resolver.
 * Launch arguments become at most one stored link; a later launch's become an event.
 */
#include "framework/app.h"

#include <cstdlib>

#include "framework/acl.h"
#include "framework_core/log.h"
#include "framework/url.h"

namespace zelqo {

namespace {
constexpr std::string_view kTarget = "zelqo::framework";
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

App::App(std::unique_ptr<WindowHost> host, std::unique_ptr<Runtime> runtime)
    : host_(std::move(host)), runtime_(runtime ? std::move(runtime) : std::make_unique<Runtime>()) {}

App::~App() {
  // The owned threads reach the states and the runtime: they end first.
  (void)threads_.stop_and_join(OwnedThreads::kDefaultBound);
  runtime_->shutdown();
}

Status<> App::emit(const std::string& name, const json& payload) { return emit_impl("*", name, payload); }

Status<> App::emit_to(const std::string& label, const std::string& name, const json& payload) {
  return emit_impl(label, name, payload);
}

Status<> App::emit_impl(const std::string& target, const std::string& name, const json& payload) {
  if (!valid_event_name(name))
    return err(std::string("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`"));
  // Listeners are copied under the lock and called after it is released, so one may listen,
  // unlisten or emit without deadlocking; one removed meanwhile can still run once.
  std::vector<Listener> matched;
  {
    std::lock_guard lock(listeners_mu_);
    for (auto& [id, entry] : listeners_)
      if (entry.first == name) matched.push_back(entry.second);
  }
  for (auto& fn : matched) fn(payload);
  host_->deliver_event(target, name, payload);
  return ok_unit();
}

int App::listen(const std::string& name, Listener fn) {
  std::lock_guard lock(listeners_mu_);
  // Ids start at 1 and only grow, so none is reused; unlisten of an unknown id leaves the map
  // unchanged.
  int id = next_listener_++;
  listeners_.emplace(id, std::make_pair(name, std::move(fn)));
  return id;
}

void App::unlisten(int id) {
  std::lock_guard lock(listeners_mu_);
  listeners_.erase(id);
}

void App::exit(int code) {
  auto r = host_->request_exit(code);
  if (!r.ok()) {
    log::error(kTarget, "failed to exit: " + r.error());
    // When the loop cannot be asked to end, the runtime is shut down here and the process ends
    // with the same code.
    runtime_->shutdown();
    std::exit(code);
  }
}

void App::handle_invoke(InvokeCall call) {
  const std::string cmd = call.command;
  const Resolver resolver = call.resolver;
  guard_call(resolver, cmd, [&] {
    // Only rows of the table reach anything: a name added to a handler alone stays unreachable.
    if (!acl::known(cmd)) {
      call.resolver.reject(json("Command " + cmd + " not found"));
      return;
    }
    if (!acl::allowed(call.window, cmd, call.local_origin)) {
      call.resolver.reject(json("Command " + cmd + " not allowed by ACL"));
      return;
    }
    if (handle_framework_command(call)) return;
    // A missing handler, or one that returns false, gives the same "not found" as an unknown name.
    if (!invoke_handler_ || !invoke_handler_(*this, call)) call.resolver.reject(json("Command " + cmd + " not found"));
  });
}

namespace {
// A framework command's argument, read as the dispatcher reads the program's: arguments that
// are not an object hold no keys.
const json* framework_arg(const InvokeCall& call, const char* key) {
  // Arrays and scalars therefore read as a missing key: args ["x"] for event.listen are rejected
  // as "missing required key event".
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

std::string framework_invalid_args(const char* key, const char* cmd, const std::string& why) {
  return std::string("invalid args `") + key + "` for command `" + cmd + "`: " + why;
}
}  // namespace

bool App::handle_framework_command(InvokeCall& call) {
  const std::string& cmd = call.command;
  auto is = [&](std::string_view c) { return cmd == c; };
  if (is("event.listen")) {
    const json* ev = framework_arg(call, "event");
    if (!ev) {
      call.resolver.reject(json(framework_invalid_args("event", "listen", "command listen missing required key event")));
      return true;
    }
    if (!ev->is_string() || !valid_event_name(ev->get<std::string>())) {
      call.resolver.reject(json(framework_invalid_args("event", "listen", "invalid event name")));
      return true;
    }
    // Ids come from one counter shared by every window and call, starting at 1; event.unlisten
    // below checks nothing and resolves null.
    static std::atomic<int> next{1};
    call.resolver.resolve(json(next++));
    return true;
  }
  if (is("event.unlisten")) {
    call.resolver.resolve(json());
    return true;
  }
  // Any other name that does not start with "window." returns false, so the handler gets it; an
  // unmatched window.* name also returns false, but only after the calling window is found.
  if (cmd.rfind("window.", 0) != 0) return false;
  Window* w = window(call.window);
  if (!w) {
    call.resolver.reject(json("window not found"));
    return true;
  }
  Status<> r = ok_unit();
  if (is("window.close")) r = w->close();
  else if (is("window.minimize")) r = w->minimize();
  else if (is("window.toggle_maximize") || is("window.internal_toggle_maximize")) r = w->toggle_maximize();
  else if (is("window.start_dragging")) r = w->start_dragging();
  else if (is("window.set_theme")) {
    // Optional: absent or null follows the system's theme.
    const json* t = framework_arg(call, "theme");
    if (t && !t->is_null() && !t->is_string()) {
      call.resolver.reject(json(framework_invalid_args(
          "theme", "set_theme", "invalid type: " + describe_json_value(*t) + ", expected a string")));
      return true;
    }
    r = w->set_theme(t && t->is_string() ? t->get<std::string>() : std::string());
  } else if (is("window.is_maximized")) {
    // Answers with the state itself rather than null, so it returns before the shared resolve
    // below.
    call.resolver.resolve(json(w->is_maximized()));
    return true;
  } else {
    return false;
  }
  if (r.ok()) call.resolver.resolve(json());
  else call.resolver.reject(json(r.error()));
  return true;
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args, std::string_view scheme) {
  if (args.size() != 2) return std::nullopt;
  auto u = parse_url(args[1]);
  if (!u || u->scheme != scheme) return std::nullopt;
  return args[1];
}

void App::set_launch_args(std::vector<std::string> args) {
  std::lock_guard lock(links_mu_);
  // Clearing first makes each call replace the stored links, leaving at most one.
  launch_links_.clear();
  if (auto link = deep_link_from_args(args, kDeepLinkScheme)) launch_links_.push_back(*link);
}

std::vector<std::string> App::launch_links() const {
  std::lock_guard lock(links_mu_);
  return launch_links_;
}

void App::handle_second_launch_args(const std::vector<std::string>& args) {
  if (auto link = deep_link_from_args(args, kDeepLinkScheme)) {
    // The link goes to every window in a one-element array; a failed emit is dropped.
    auto r = emit("deep-link://new-url", json::array({*link}));
    (void)r;
  }
}

}  // namespace zelqo
