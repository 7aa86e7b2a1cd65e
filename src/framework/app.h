// The application handle: managed states, events, windows, the runtime and the command bridge.
// One object for the life of the process, shared by every thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "framework/commands.h"
#include "framework/ipc.h"
#include "framework_core/owned_threads.h"
#include "framework/result.h"
#include "framework/runtime.h"
#include "framework/state.h"
#include "framework/window.h"

namespace zelqo {

struct PackageInfo {
  std::string name = "Zelqo";
  std::string version = "0.2.16";
};

// Letters, digits, '-', '/', ':' and '_' only, and not empty.
bool valid_event_name(std::string_view name);

class App {
 public:
  using InvokeHandler = std::function<bool(App&, InvokeCall&)>;
  using Listener = std::function<void(const json& payload)>;

  App(std::unique_ptr<WindowHost> host, std::unique_ptr<Runtime> runtime = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& states() { return states_; }
  template <ManagedState T>
  T& state() const { return states_.state<T>(); }
  template <ManagedState T>
  std::shared_ptr<T> try_state() const { return states_.try_state<T>(); }
  template <ManagedState T>
  bool manage(std::shared_ptr<T> v) { return states_.try_manage(std::move(v)); }

  // Events: to every window, or to the windows with one label. App listeners run on the
  // emitting thread; the pages get it asynchronously.
  Status<> emit(const std::string& name, const json& payload);
  Status<> emit_to(const std::string& label, const std::string& name, const json& payload);
  int listen(const std::string& name, Listener fn);
  void unlisten(int id);

  Window* window(std::string_view label) { return host_->find_window(label); }
  WindowHost& host() { return *host_; }
  Runtime& runtime() { return *runtime_; }
  // The threads the application's subsystems start outside the runtime; the handle's end stops
  // and joins them (within their bound) before the runtime and the states go.
  OwnedThreads& threads() { return threads_; }
  const PackageInfo& package() const { return package_; }

  void post_main(std::function<void()> fn) { host_->post_main(std::move(fn)); }
  // Asks the loop to end; when the request fails, logs "failed to exit: " and ends the process.
  void exit(int code);
  Status<> open_url(const std::string& url) { return host_->open_url(url); }

  // The bodies of the command table's rows (framework/commands.h), bound at assembly.
  CommandBodies& commands() { return commands_; }
  // The program's handler; zelqo::invoke_handler unless replaced.
  void set_invoke_handler(InvokeHandler h) { invoke_handler_ = std::move(h); }
  // The bridge's entry: a name the command table does not know is "not found", then the
  // permission check, the framework's own commands, then the handler.
  void handle_invoke(InvokeCall call);

  // Deep links: the links that launched the process, and a later launch's argument list.
  void set_launch_args(std::vector<std::string> args);
  std::vector<std::string> launch_links() const;
  void handle_second_launch_args(const std::vector<std::string>& args);

 private:
  Status<> emit_impl(const std::string& target, const std::string& name, const json& payload);
  bool handle_framework_command(InvokeCall& call);

  std::unique_ptr<WindowHost> host_;
  std::unique_ptr<Runtime> runtime_;
  StateRegistry states_;
  OwnedThreads threads_;
  PackageInfo package_;
  CommandBodies commands_;
  InvokeHandler invoke_handler_ = invoke_handler;
  std::mutex listeners_mu_;
  std::map<int, std::pair<std::string, Listener>> listeners_;
  int next_listener_ = 1;
  mutable std::mutex links_mu_;
  std::vector<std::string> launch_links_;
};

// The deep-link rule: exactly one argument after the program path, parsing as a URL of the
// scheme; otherwise no link.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args, std::string_view scheme);

inline constexpr std::string_view kDeepLinkScheme = "hollarn";

}  // namespace zelqo
