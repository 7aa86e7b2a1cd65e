// zelqo: the desktop program on the GTK/WebKitGTK window host.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/run.h"
#include "framework/gtk/gtk_host.h"
#include "framework_core/log.h"
#include "framework/paths.h"
#include "framework/window_state.h"
#include "platform/app_paths.h"
#include "platform/durable_files.h"
#include "platform/files.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  // Called first, before the app identity is set and before run builds any host.
  zelqo::gtk::choose_web_renderer();
  zelqo::gtk::close_web_inspector();
  // A failure here is only reported on standard error; the launch goes on.
  if (auto r = zelqo_desktop_lib::platform::set_app_identity(zelqo::paths::kAppIdentifier); !r.ok())
    std::fprintf(stderr, "could not set the app user model id: %s\n", r.error().c_str());
  std::vector<std::string> args(argv, argv + argc);
  return zelqo_desktop_lib::run(
      [](const zelqo_desktop_lib::AppContext& ctx) -> std::unique_ptr<zelqo::WindowHost> {
        // The engine keeps the pages' HTTP cache (the service's answers among it) there, in folders
        // of its own making: the top one is closed to others.
        namespace platform = zelqo_desktop_lib::platform;
        // A cache folder that cannot be made only logs a warning; the host is still created.
        if (auto made = platform::make_private_folder(platform::app_cache_folder(zelqo::paths::kAppIdentifier)); !made)
          zelqo::log::warn("zelqo::framework", "cache folder: " + made.error());
        zelqo::gtk::GtkHostOptions options;
        options.assets = ctx.assets;
        // The lambda captures the context by value, so the policy outlives this factory; each
        // page's header is built per call with the channel sources the host passes.
        options.page_policy = [ctx](std::string_view page, const std::vector<std::string>& channels) {
          return zelqo_desktop_lib::csp_header(ctx, page, channels);
        };
        if (ctx.default_icon) {
          // The icon is a square of RGBA bytes; a size of 32 means 32 × 32 × 4 = 4096 bytes from
          // this pointer.
          options.default_icon_rgba = ctx.default_icon->data();
          options.default_icon_size = zelqo_desktop_lib::kDefaultIconSize;
        }
        options.reveal = zelqo_desktop_lib::platform::reveal_in_file_manager;
        // Window state lives in a file in the data folder, shared with the host through this
        // pointer.
        options.window_state =
            std::make_shared<zelqo::window_state::Store>(zelqo::paths::app_data_dir() / zelqo::window_state::kFileName);
        auto host = zelqo::gtk::GtkHost::create(std::move(options));
        if (!host.ok()) {
          std::fprintf(stderr, "%s\n", host.error().c_str());
          // A null host is how this factory tells run that no window host could be made.
          return nullptr;
        }
        return std::move(host.value());
      },
      args);
}
