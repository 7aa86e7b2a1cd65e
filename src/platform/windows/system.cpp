/*
 * Answers the system, signal, thread, process, instance and process-control calls of the platform
 * layer for Windows. The names ("windows", "Windows", "solid") are real answers; every other call
 * either fails with windows::kNotAvailable or its error code, or gives a neutral value such as
 * false, 0, none or no action. TerminationWatch keeps its full shape around an empty Impl, so a
 * handle can still be built, moved, stopped and destroyed.
 */
#include "platform/processes.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/threads.h"
#include "platform/windows/unavailable.h"

namespace zelqo_desktop_lib::platform {

std::string platform_name() { return "windows"; }
std::string platform_display_name() { return "Windows"; }
// The Mica rule (by build number) comes with the backend.
std::string window_material() { return "solid"; }
zelqo::Status<> set_app_identity(const std::string&) { return zelqo::err(std::string(windows::kNotAvailable)); }

// An empty Impl is enough for the handle to be moved and destroyed here; stop() and the destructor
// have nothing to end or join.
struct TerminationWatch::Impl {};
TerminationWatch::TerminationWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TerminationWatch::TerminationWatch(TerminationWatch&&) noexcept = default;
TerminationWatch& TerminationWatch::operator=(TerminationWatch&&) noexcept = default;
TerminationWatch::~TerminationWatch() = default;
void TerminationWatch::stop() {}
// Fails without touching any signal, so on_request never runs and no TerminationWatch is handed
// out.
zelqo::Result<TerminationWatch, std::string> watch_termination(std::function<void(int)>) {
  return zelqo::err(std::string(windows::kNotAvailable));
}

void set_current_thread_name(const std::string&) {}
// False is the header's answer for a thread that could not be created, so body is never run.
bool run_on_thread_with_stack(const std::string&, std::size_t, const std::function<void()>&) { return false; }

}  // namespace zelqo_desktop_lib::platform

namespace zelqo_desktop_lib::platform::processes {

// None is the header's answer for a process list that cannot be read; the current id is 0 as well.
std::optional<ProcessSnapshot> process_snapshot() { return std::nullopt; }
std::uint32_t current_process_id() { return 0; }

}  // namespace zelqo_desktop_lib::platform::processes

#include "platform/single_instance.h"

namespace zelqo_desktop_lib::platform {

// Both fail, so a launch can neither become the listening instance nor hand its message to one.
zelqo::Result<std::filesystem::path> instance_address(std::string_view, std::string_view) {
  return zelqo::err(std::string(windows::kNotAvailable));
}

zelqo::Result<std::unique_ptr<InstanceListener>> claim_instance(const std::filesystem::path&, std::string_view,
                                                                std::size_t) {
  return zelqo::err(std::string(windows::kNotAvailable));
}

}  // namespace zelqo_desktop_lib::platform

#include "platform/process_control.h"

namespace zelqo_desktop_lib::platform {

zelqo::Result<ProcessId, std::error_code> spawn_detached(const std::filesystem::path&, const std::vector<std::string>&) {
  return zelqo::err(windows::not_available_code());
}
zelqo::Result<RunOutput, RunError> run_and_wait(const std::filesystem::path&, const std::vector<std::string>&,
                                                const std::filesystem::path&, std::size_t, std::intptr_t) {
  // The failure is reported at the Spawn step, so no pipe error ever reaches the caller.
  return zelqo::err(RunError{RunError::Step::Spawn, windows::not_available_code()});
}
// Every id reads as ended, so a caller waiting for a process to exit stops waiting at once.
bool process_alive(ProcessId) { return false; }
ProcessId parent_process_id() { return 0; }
bool is_executable_file(const std::filesystem::path&) { return false; }
zelqo::Status<std::error_code> exchange_folders(const std::filesystem::path&, const std::filesystem::path&) {
  return zelqo::err(windows::not_available_code());
}
// Does nothing: the permissions this process's new files get stay as they were before the call.
void withhold_group_and_other_write() {}

}  // namespace zelqo_desktop_lib::platform
