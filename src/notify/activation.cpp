/*
 * Turns a toast's launch text into a main-window route and, once the application handle is stored,
 * hands the navigation to the main thread. The handle is stored once in an atomic pointer and
 * never freed, so a posted task can keep the raw pointer.
 */
#include "notify/activation.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "note/session_store.h"

namespace zelqo_desktop_lib::notify {
namespace {

struct ToastAppHandle {
  zelqo::App* app = nullptr;
  std::function<void(zelqo::App&)> show_main_window;
};

std::atomic<const ToastAppHandle*>& app_handle() {
  static std::atomic<const ToastAppHandle*> slot{nullptr};
  return slot;
}

}  // namespace

std::optional<std::string> toast_route(std::string_view launch) {
  const auto dot = launch.find('.');
  // Splits at the first dot: "notes-ready.<id>" gives the kind "notes-ready"; the id keeps its
  // form, braces or urn prefix included, with only A–Z lowered.
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view kind = launch.substr(0, dot);
  const std::string_view id = launch.substr(dot + 1);
  if (!note::is_session_id(id)) return std::nullopt;
  if (kind == "notes-ready") {
    std::string route = "/meetings/";
    for (char c : id) route.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return route;
  }
  if (kind == "taking-notes" || kind == "still-recording") return std::string("/record");
  return std::nullopt;
}

bool set_toast_app_handle(zelqo::App& app, std::function<void(zelqo::App&)> show_main_window) {
  static std::once_flag once;
  bool stored = false;
  // Later calls find the flag already set, return false and leave the first handle in place.
  std::call_once(once, [&] {
    // Lives for the rest of the process, as the application does.
    app_handle().store(new ToastAppHandle{&app, std::move(show_main_window)});
    stored = true;
  });
  return stored;
}

void on_toast_activated(const std::string& launch) {
  auto route = toast_route(launch);
  if (!route) return;
  const ToastAppHandle* handle = app_handle().load();
  // A click that arrives before set_toast_app_handle is dropped.
  if (!handle) return;
  // Clicks arrive on the platform's thread; windows are driven from the main thread.
  handle->app->post_main([handle, route = std::move(*route)] {
    if (handle->show_main_window) handle->show_main_window(*handle->app);
    (void)handle->app->emit_to("main", "app://navigate", nlohmann::json(route));
  });
}

}  // namespace zelqo_desktop_lib::notify
