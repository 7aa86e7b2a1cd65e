/*
 * Implements the installer side of an update: the staging path beside the installed copy, the
 * installer's command line and its parsing, and the install itself. run_installer waits for the
 * old process to end, checks the staged program, exchanges the staging and installed folders,
 * removes the old tree and starts the new program detached.
 */
#include "framework/updater/installer.h"

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/process_control.h"

namespace zelqo::updater {

namespace fs = std::filesystem;
namespace platform = zelqo_desktop_lib::platform;

fs::path staging_folder_for(const fs::path& installed) {
  fs::path dir = installed;
  if (!dir.has_filename()) dir = dir.parent_path();
  // For /opt/app or /opt/app/ the result is /opt/.app.update; a trailing slash is dropped first so
  // the folder name is not empty.
  return dir.parent_path() / ("." + dir.filename().string() + ".update");
}

std::vector<std::string> installer_command_line(const InstallerArgs& a) {
  return {"--wait-pid", std::to_string(a.wait_pid), "--installed", a.installed.string(),
          "--staging",  a.staging.string(),         "--start",     a.start};
}

Result<InstallerArgs> parse_installer_args(const std::vector<std::string>& args) {
  InstallerArgs a;
  // Options are read in key and value pairs; a trailing key without a value is not visited here
  // and is refused after the loop.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& k = args[i];
    const std::string& v = args[i + 1];
    // atol gives 0 for text that is not a number, which the check below refuses.
    if (k == "--wait-pid") a.wait_pid = static_cast<std::int32_t>(std::atol(v.c_str()));
    else if (k == "--installed") a.installed = v;
    else if (k == "--staging") a.staging = v;
    else if (k == "--start") a.start = v;
    else return err("unknown option " + k);
  }
  if (args.size() % 2 != 0) return err(std::string("an option without its value"));
  if (a.wait_pid <= 0 || a.installed.empty() || a.staging.empty() || a.start.empty())
    return err(std::string("usage: --wait-pid PID --installed DIR --staging DIR --start PROGRAM"));
  // The started program must stay inside the swapped copy: no absolute path and no ".." anywhere
  // in it.
  if (fs::path(a.start).is_absolute() || a.start.find("..") != std::string::npos)
    return err("the program to start must lie inside the copy: " + a.start);
  // The staging path must equal exactly the one derived from the installed path.
  if (staging_folder_for(a.installed) != a.staging)
    return err("the staging folder must lie beside the installed copy: " + a.staging.string());
  return a;
}

Result<std::int64_t> spawn_detached(const fs::path& program, const std::vector<std::string>& args) {
  auto started = platform::spawn_detached(program, args);
  if (!started) return err("cannot start " + program.string() + ": " + started.error().message());
  return started.value();
}

Status<> run_installer(const InstallerArgs& a) {
  // The old program is normally our parent: it has ended once we have another one (it may stay
  // a zombie until its own parent reaps it). Otherwise we watch the process itself.
  const auto deadline = std::chrono::steady_clock::now() + a.wait_limit;
  const bool our_parent = platform::parent_process_id() == a.wait_pid;
  // Checked every 20 ms until the deadline set from wait_limit.
  while (our_parent ? platform::parent_process_id() == a.wait_pid : platform::process_alive(a.wait_pid)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return err("the running program did not end; the installed copy stays as it is");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::error_code ec;
  if (!fs::is_regular_file(a.staging / a.start, ec) || !platform::is_executable_file(a.staging / a.start))
    return err("the new copy has no program " + a.start + "; the installed copy stays as it is");
  if (auto swapped = platform::exchange_folders(a.staging, a.installed); !swapped)
    return err("cannot swap in the new copy: " + swapped.error().message() + "; the installed copy stays as it is");
  // The old tree now lies at the staging path.
  fs::remove_all(a.staging, ec);
  Status<> removed = ok_unit();
  if (ec) removed = err("the new copy is in place, but the old one could not be removed: " + ec.message());
  // The new program is started even when removing the old tree failed; a failed start is reported
  // instead of the removal error.
  auto started = spawn_detached(a.installed / a.start, {});
  if (!started.ok()) return err("the new copy is in place, but " + started.error());
  return removed;
}

}  // namespace zelqo::updater
