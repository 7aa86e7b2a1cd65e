#include "app/instance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/run.h"
#include "framework/paths.h"
#include "framework_core/log.h"
#include "platform/durable_files.h"

namespace zelqo_desktop_lib {

namespace {

[[noreturn]] void end_as_already_running(InstanceClaim& claim, const std::filesystem::path& data,
                                         const std::string& channel_error) {
  // A listener this launch made in a runtime folder of its own goes with it.
  claim.channel.reset();
  const std::string said = "the program already runs for this data folder (" + data.string() + ")";
  std::fprintf(stderr, "Zelqo: %s.\n", said.c_str());
  std::fflush(stderr);
  zelqo::log::init({zelqo::paths::log_dir()});
  zelqo::log::error("zelqo::framework",
                    "single instance: " + said + "; this launch ends" +
                        (channel_error.empty() ? std::string() : " (the launch could not be handed over: " + channel_error + ")"));
  zelqo::log::shutdown();
  std::exit(kAlreadyRunningExitCode);
}

}  // namespace

InstanceClaim claim_instance_or_end(const std::vector<std::string>& argv) {
  namespace si = zelqo::single_instance;
  InstanceClaim claim;
  const std::filesystem::path data = zelqo::paths::app_data_dir();
  std::string channel_error;
  if (auto path = si::socket_path(zelqo::paths::kAppIdentifier, data); path.ok()) {
    std::error_code ec;
    auto claimed = si::claim(path.value(), si::Launch{argv, std::filesystem::current_path(ec).string()});
    if (claimed.ok() && !claimed.value()) std::exit(0);
    if (claimed.ok()) claim.channel = std::move(claimed.value());
    else channel_error = claimed.error();
  } else {
    channel_error = path.error();
  }

  // After the channel: a launch that finds the running program there has handed over by now.
  if (auto made = platform::create_private_folders(data); !made)
    claim.warnings.push_back("data folder: cannot create it: " + made.error().message());
  // A program that is ending holds the lock until its last threads have stopped (two bounds of
  // the end at most, after its window has gone): a launch just then waits for it.
  const auto until = std::chrono::steady_clock::now() + 2 * kEndBound + std::chrono::seconds(1);
  auto locked = platform::take_instance_lock(data / kInstanceLockFileName);
  while (!locked.ok() && locked.error().held_elsewhere && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    locked = platform::take_instance_lock(data / kInstanceLockFileName);
  }
  if (locked.ok()) claim.lock = std::move(locked.value());
  else if (locked.error().held_elsewhere) end_as_already_running(claim, data, channel_error);
  else claim.warnings.push_back("single instance: running without the data folder's lock: " + locked.error().message);
  if (!channel_error.empty()) claim.warnings.push_back("single instance: running without it: " + channel_error);
  return claim;
}

}  // namespace zelqo_desktop_lib
