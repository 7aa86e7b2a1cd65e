// Self-update: when to check, what the person sees ("updater://status" to the main window),
// what is refused, and how failures are worded. The signed-update facility does the network,
// file and process work.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "framework/app.h"
#include "framework/clock.h"
#include "framework/commands.h"
#include "framework/result.h"
#include "updater/updater_state.h"

namespace zelqo_desktop_lib::updater {

inline constexpr std::string_view kLogTarget = "zelqo_desktop_lib::updater";
inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kCheckInterval{14'400};
inline constexpr std::chrono::milliseconds kCheckingFloor{900};
inline constexpr std::chrono::seconds kUpToDateShown{6};
inline constexpr std::chrono::milliseconds kProgressInterval{120};
inline constexpr std::chrono::seconds kRequestTimeout{20};

// The result of one check.
struct CheckOutcome {
  enum class Kind { UpToDate, Found, Failed } kind = Kind::UpToDate;
  std::string version;               // Found
  std::optional<std::string> notes;  // Found
  std::string message;               // Failed
  bool operator==(const CheckOutcome&) const = default;
};

// What the updater needs of the world; tests give their own clock and facility.
struct UpdaterDeps {
  zelqo::Clock* clock = &zelqo::system_clock();
  // Builds the facility with the 20-second timeout and checks.
  std::function<zelqo::Result<std::optional<Update>>()> check;
  // The facility's download and install; returns only with an error.
  std::function<zelqo::Status<>(const Update&, const zelqo::updater::Updater::OnChunk&,
                                const zelqo::updater::Updater::OnFinished&,
                                const zelqo::updater::Updater::MayHandOver&)>
      install;
  std::function<bool()> is_recording;
  // The hand-over's last check: false when a recording runs; true closes the recorder to new
  // starts until the process ends, or until reopen_recorder when the hand-over fails after all.
  std::function<bool()> close_recorder;
  std::function<void()> reopen_recorder;
  // The folder of the running executable, when it can be found.
  std::function<std::optional<std::filesystem::path>()> executable_dir;
};

// The program's own: the facility from the build-time settings, the recorder, /proc/self/exe.
UpdaterDeps default_updater_deps(zelqo::App& app);
// The deps the commands and the background task use (default_updater_deps until replaced).
void set_updater_deps(std::shared_ptr<const UpdaterDeps> deps);

UpdaterState& updater_state(zelqo::App& app);

// The status record, its JSON, and its emission to "main".
nlohmann::ordered_json build_update_status(zelqo::App& app);
std::string serialize_update_status(const nlohmann::ordered_json& status);
void emit_update_status(zelqo::App& app);

// Under the phase lock: an equal phase changes nothing. Answers whether it changed and the
// generation after the call.
std::pair<bool, std::uint64_t> replace_update_phase(UpdaterState& s, const UpdatePhase& phase);
std::optional<Update> pending_update(UpdaterState& s);
void set_pending_update(UpdaterState& s, std::optional<Update> update);

std::optional<std::string> release_notes(const Update& update);
// The person-facing message of a check error, and of an installation error.
std::string check_error_message(const std::string& error_text);
std::string install_error_message(const std::string& error_text);

CheckOutcome check_for_update(zelqo::App& app, const UpdaterDeps& deps);
std::optional<UpdatePhase> phase_after_check(bool asked, const CheckOutcome& outcome,
                                             const std::optional<UpdatePhase>& previous);

void clear_update_status_later(zelqo::App& app, std::uint64_t generation, const UpdaterDeps& deps);
// One pass of the background task (step 2).
void background_check_pass(zelqo::App& app, const UpdaterDeps& deps);
// The background task: 20 s, then a pass every 14,400 s while keep_going() holds.
void run_update_checks(zelqo::App& app, const UpdaterDeps& deps, const std::function<bool()>& keep_going);
// Starts the background task for the life of the process (the setup hook).
void start_update_checks(zelqo::App& app);

// The command bodies (null, or the refusal's message as the error).
zelqo::Result<nlohmann::ordered_json, nlohmann::ordered_json> app_update_check(zelqo::App& app,
                                                                                std::shared_ptr<const UpdaterDeps> deps);
zelqo::Result<nlohmann::ordered_json, nlohmann::ordered_json> app_update_install(zelqo::App& app, const UpdaterDeps& deps);

// The bodies of app_update_check, app_update_status and app_update_install.
zelqo::CommandList commands();

}  // namespace zelqo_desktop_lib::updater
