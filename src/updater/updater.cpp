/*
 * Drives self-update. A background timer and the app_update_check command both run
 * check_for_update through an UpdaterDeps set, turn the outcome into an UpdatePhase with
 * phase_after_check, and store it in the app's UpdaterState. Each change of phase bumps
 * status_generation and is pushed to the main window as JSON. app_update_install downloads through
 * the facility, reports progress phases, and asks the recorder once more just before the
 * hand-over. The checking and installing flags stop checks from overlapping and from running
 * during an installation, and the shared deps pointer keeps the deps alive for work scheduled
 * later.
 */
#include "updater/updater.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "base/utf8.h"
#include "framework_core/log.h"
#include "framework/main_window.h"
#include "recorder/recorder.h"
#include "updater/endpoint.h"
#include "platform/app_paths.h"
#include "zelqo_build_settings.h"

namespace zelqo_desktop_lib::updater {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string_view phase_name(PhaseTag tag) {
  switch (tag) {
    case PhaseTag::Idle: return "idle";
    case PhaseTag::Checking: return "checking";
    case PhaseTag::UpToDate: return "upToDate";
    case PhaseTag::CheckFailed: return "checkFailed";
    case PhaseTag::Available: return "available";
    case PhaseTag::Downloading: return "downloading";
    case PhaseTag::Installing: return "installing";
    case PhaseTag::Failed: return "failed";
  }
  // Reached only for a tag value outside the enumerators.
  return "idle";
}

namespace {

// Process-wide deps, created lazily by current_deps unless set_updater_deps installed some first;
// the mutex covers both the lazy creation and the replacement.
std::mutex g_deps_mu;
std::shared_ptr<const UpdaterDeps> g_deps;

// Hands out a shared copy of the pointer, so a caller keeps its deps alive even if
// set_updater_deps swaps them meanwhile.
std::shared_ptr<const UpdaterDeps> current_deps(zelqo::App& app) {
  std::lock_guard lock(g_deps_mu);
  if (!g_deps) g_deps = std::make_shared<const UpdaterDeps>(default_updater_deps(app));
  return g_deps;
}

// Only ASCII A to Z are folded; other bytes, including UTF-8 sequences, pass unchanged, which is
// enough because every keyword searched for is lowercase ASCII.
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A substring match, so "request" also hits "requested" and "dns" hits any longer word containing
// it.
template <class Words>
bool contains_any(const std::string& lower, const Words& words) {
  return std::any_of(std::begin(words), std::end(words),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// These are matched against the lowercased error text. install_error_message tries signature words
// first, then permission words, then network words, so an error mentioning both a signature and
// the network is worded as a verification failure.
constexpr std::array<std::string_view, 7> kNetworkWords = {"network", "request", "connect", "timed out",
                                                           "timeout", "dns",     "offline"};
constexpr std::array<std::string_view, 1> kSignatureWords = {"signature"};
constexpr std::array<std::string_view, 3> kPermissionWords = {"permission", "denied", "read-only"};

// Emits only when replace_update_phase reported an actual change, so an identical phase is never
// sent twice.
void emit_if(zelqo::App& app, const std::pair<bool, std::uint64_t>& changed) {
  if (changed.first) emit_update_status(app);
}

// A fresh facility is built for every check and every install, so the endpoint and key are read
// from the environment again each time.
zelqo::Result<zelqo::updater::Updater> build_facility(zelqo::App& app) {
  zelqo::updater::Config c;
  c.endpoint = updater_endpoint();
  c.pubkey = updater_pubkey();
  c.current_version = app.package().version;
  c.executable = platform::running_executable();
  // The exit is posted to the main thread rather than run on the facility's thread; the App
  // reference must outlive the facility.
  c.exit = [&app](int code) { app.post_main([&app, code] { app.exit(code); }); };
  return zelqo::updater::Updater::build(std::move(c), kRequestTimeout);
}

const std::string kNotInstalled = "This copy of Zelqo doesn't run from the Zelqo app, so it can't update itself.";
const std::string kFinishRecording = "Finish your recording first. Zelqo restarts to update.";

}  // namespace

UpdaterDeps default_updater_deps(zelqo::App& app) {
  UpdaterDeps d;
  d.check = [&app]() -> zelqo::Result<std::optional<Update>> {
    ZELQO_TRY(auto u, build_facility(app));
    return u.check();
  };
  d.install = [&app](const Update& update, const zelqo::updater::Updater::OnChunk& chunk,
                     const zelqo::updater::Updater::OnFinished& finished,
                     const zelqo::updater::Updater::MayHandOver& may_hand_over) -> zelqo::Status<> {
    ZELQO_TRY(auto u, build_facility(app));
    return u.download_and_install(update, chunk, finished, may_hand_over);
  };
  d.is_recording = [&app] { return recorder::is_recording(app); };
  d.close_recorder = [&app] { return recorder::close_for_update(app); };
  d.reopen_recorder = [&app] { recorder::reopen_after_update(app); };
  // An executable path with no parent gives no folder, which app_update_install treats as not
  // installed.
  d.executable_dir = []() -> std::optional<fs::path> {
    auto exe = platform::running_executable();
    if (exe.empty() || exe.parent_path().empty()) return std::nullopt;
    return exe.parent_path();
  };
  return d;
}

// Replacing the deps affects only later current_deps calls; work already holding the old pointer
// keeps using it.
void set_updater_deps(std::shared_ptr<const UpdaterDeps> deps) {
  std::lock_guard lock(g_deps_mu);
  g_deps = std::move(deps);
}

UpdaterState& updater_state(zelqo::App& app) { return app.state<UpdaterState>(); }

// The phase is copied under its lock and the JSON built from the copy, so the lock is not held
// while the record is assembled.
ojson build_update_status(zelqo::App& app) {
  auto& s = updater_state(app);
  UpdatePhase phase;
  {
    std::lock_guard lock(s.phase_mu);
    phase = s.phase;
  }
  ojson j = ojson::object();
  j["currentVersion"] = app.package().version;
  j["attention"] = s.attention.load();
  j["phase"] = std::string(phase_name(phase.tag));
  // Only the fields the tag carries are written, so each phase has a fixed key set. Absent notes
  // or total become JSON null, not a missing key.
  switch (phase.tag) {
    case PhaseTag::Idle:
    case PhaseTag::Checking:
    case PhaseTag::UpToDate: break;
    case PhaseTag::CheckFailed: j["message"] = phase.message; break;
    case PhaseTag::Available:
      j["version"] = phase.version;
      j["notes"] = phase.notes ? ojson(*phase.notes) : ojson(nullptr);
      break;
    case PhaseTag::Downloading:
      j["version"] = phase.version;
      j["downloaded"] = phase.downloaded;
      j["total"] = phase.total ? ojson(*phase.total) : ojson(nullptr);
      break;
    case PhaseTag::Installing: j["version"] = phase.version; break;
    case PhaseTag::Failed:
      j["version"] = phase.version;
      j["message"] = phase.message;
      break;
  }
  return j;
}

std::string serialize_update_status(const ojson& status) { return status.dump(); }

// The result of emit_to is discarded, so a missing main window never fails the caller.
void emit_update_status(zelqo::App& app) { (void)app.emit_to("main", "updater://status", build_update_status(app)); }

// Example: at generation 4, setting a different phase returns {true, 5}, and setting the same
// phase again returns {false, 5}. The generation lets delayed work notice that the phase has moved
// on.
std::pair<bool, std::uint64_t> replace_update_phase(UpdaterState& s, const UpdatePhase& phase) {
  std::lock_guard lock(s.phase_mu);
  if (s.phase == phase) return {false, s.status_generation.load()};
  s.phase = phase;
  return {true, s.status_generation.fetch_add(1) + 1};
}

// Returns a copy, so callers do not hold pending_mu while they use it.
std::optional<Update> pending_update(UpdaterState& s) {
  std::lock_guard lock(s.pending_mu);
  return s.pending;
}

void set_pending_update(UpdaterState& s, std::optional<Update> update) {
  std::lock_guard lock(s.pending_mu);
  s.pending = std::move(update);
}

// Missing notes and whitespace-only notes both become nullopt, so blank text is reported the same
// way as no notes.
std::optional<std::string> release_notes(const Update& update) {
  if (!update.notes) return std::nullopt;
  const std::string& n = *update.notes;
  if (zelqo::utf8::is_blank(n)) return std::nullopt;
  return n;
}

std::string check_error_message(const std::string& error_text) {
  if (contains_any(ascii_lower(error_text), kNetworkWords))
    return "Zelqo couldn't reach the update server. Check your connection.";
  return "Zelqo couldn't check for updates.";
}

std::string install_error_message(const std::string& error_text) {
  const std::string t = ascii_lower(error_text);
  if (contains_any(t, kSignatureWords)) return "The update couldn't be verified, so it wasn't installed.";
  if (contains_any(t, kPermissionWords))
    return std::string("Zelqo couldn't replace itself. Reinstall Zelqo from ") + kBuildDownloadHost + ".";
  if (contains_any(t, kNetworkWords)) return "The download stopped. Check your connection and try again.";
  return "The update didn't install. Try again in a moment.";
}

CheckOutcome check_for_update(zelqo::App& app, const UpdaterDeps& deps) {
  auto& s = updater_state(app);
  // A missing check function counts as a failed check; its text has no network words, so the
  // person sees the generic message.
  auto r = deps.check ? deps.check() : zelqo::Result<std::optional<Update>>(zelqo::err(std::string("no update facility")));
  if (!r.ok()) {
    zelqo::log::warn(kLogTarget, "updater: check failed: " + r.error());
    return {CheckOutcome::Kind::Failed, {}, {}, check_error_message(r.error())};
  }
  // An empty optional means nothing newer is offered. The pending update is dropped, so an install
  // afterwards refuses with "no update".
  if (!r.value()) {
    zelqo::log::info(kLogTarget, "updater: up to date");
    set_pending_update(s, std::nullopt);
    return {CheckOutcome::Kind::UpToDate, {}, {}, {}};
  }
  Update u = *r.value();
  {
    std::lock_guard lock(s.pending_mu);
    if (!(s.pending && s.pending->version == u.version))
      zelqo::log::info(kLogTarget, "updater: " + u.version + " is available (this is " + u.current_version + ")");
    s.pending = u;
  }
  return {CheckOutcome::Kind::Found, u.version, release_notes(u), {}};
}

// asked is true for a check the person started. A background failure yields nullopt, leaving the
// phase as it is. An asked failure restores the previous Available phase when an update was
// already pending, and otherwise shows checkFailed. An up-to-date result shows upToDate only when
// asked, and idle otherwise.
std::optional<UpdatePhase> phase_after_check(bool asked, const CheckOutcome& outcome,
                                             const std::optional<UpdatePhase>& previous) {
  switch (outcome.kind) {
    case CheckOutcome::Kind::Found: return UpdatePhase::available(outcome.version, outcome.notes);
    case CheckOutcome::Kind::UpToDate: return asked ? UpdatePhase::up_to_date() : UpdatePhase::idle();
    case CheckOutcome::Kind::Failed:
      if (!asked) return std::nullopt;
      if (previous) return previous;
      return UpdatePhase::check_failed(outcome.message);
  }
  return std::nullopt;
}

// Runs on a blocking worker after kUpToDateShown. It resets the phase to idle only if the
// generation is unchanged, so a newer check or an installation that started meanwhile is never
// overwritten.
void clear_update_status_later(zelqo::App& app, std::uint64_t generation, const UpdaterDeps& deps) {
  deps.clock->sleep_for(kUpToDateShown);
  auto& s = updater_state(app);
  bool changed = false;
  {
    std::lock_guard lock(s.phase_mu);
    if (s.status_generation.load() != generation || s.phase == UpdatePhase::idle()) return;
    s.phase = UpdatePhase::idle();
    s.status_generation.fetch_add(1);
    changed = true;
  }
  if (changed) emit_update_status(app);
}

zelqo::Result<ojson, ojson> app_update_check(zelqo::App& app, std::shared_ptr<const UpdaterDeps> keep) {
  const UpdaterDeps& deps = *keep;
  zelqo::show_main_window(app);
  auto& s = updater_state(app);
  // attention counts every call, including calls refused just below, and is part of each status
  // record.
  s.attention.fetch_add(1);
  // exchange sets checking and reports whether a check was already running; while installing,
  // checking is left untouched. In both refused cases the current status is re-sent and null
  // returned.
  if (s.installing.load() || s.checking.exchange(true)) {
    emit_update_status(app);
    return ojson(nullptr);
  }
  std::optional<UpdatePhase> previous;
  // Recorded before the phase becomes checking, so phase_after_check can restore it if the check
  // fails.
  if (auto p = pending_update(s)) previous = UpdatePhase::available(p->version, release_notes(*p));
  replace_update_phase(s, UpdatePhase::checking());
  emit_update_status(app);

  // The checking phase stays for at least kCheckingFloor: a check that took 0.3 s sleeps another
  // 0.6 s before its result is shown.
  const double started = deps.clock->steady_seconds();
  CheckOutcome outcome = check_for_update(app, deps);
  const double floor = std::chrono::duration<double>(kCheckingFloor).count();
  const double elapsed = deps.clock->steady_seconds() - started;
  if (elapsed < floor) deps.clock->sleep_for(std::chrono::duration<double>(floor - elapsed));
  s.checking.store(false);

  // An installation that began during the check owns the phase, so the check's outcome is not
  // shown.
  if (!s.installing.load()) {
    if (auto phase = phase_after_check(true, outcome, previous)) {
      // A plain copy: clang 14 cannot capture a structured binding in a lambda.
      const auto generation = replace_update_phase(s, *phase).second;
      emit_update_status(app);
      if (phase->tag == PhaseTag::UpToDate) {
        // keep is captured so the deps outlive this command while the clear waits; generation ties
        // the clear to this exact upToDate phase.
        app.runtime().spawn_blocking([&app, generation, keep] { clear_update_status_later(app, generation, *keep); });
      }
    }
  }
  return ojson(nullptr);
}

void background_check_pass(zelqo::App& app, const UpdaterDeps& deps) {
  auto& s = updater_state(app);
  // Skips without emitting anything when a check or an installation is in progress.
  if (s.installing.load() || s.checking.exchange(true)) return;
  CheckOutcome outcome = check_for_update(app, deps);
  const bool installing = s.installing.load();
  UpdatePhase now;
  {
    std::lock_guard lock(s.phase_mu);
    now = s.phase;
  }
  // A failed installation stays on screen when the same version is found again.
  const bool same_failed = now.tag == PhaseTag::Failed && outcome.kind == CheckOutcome::Kind::Found &&
                           outcome.version == now.version;
  // With asked false, a failure leaves the phase unchanged and an up-to-date result resets it to
  // idle.
  if (!installing && !same_failed)
    if (auto phase = phase_after_check(false, outcome, std::nullopt)) emit_if(app, replace_update_phase(s, *phase));
  s.checking.store(false);
}

// Both waits go through deps.clock, and keep_going is tested only before each pass, not during the
// sleeps.
void run_update_checks(zelqo::App& app, const UpdaterDeps& deps, const std::function<bool()>& keep_going) {
  deps.clock->sleep_for(kFirstCheckDelay);
  while (keep_going()) {
    background_check_pass(app, deps);
    deps.clock->sleep_for(kCheckInterval);
  }
}

namespace {

// The next background check after `delay`, on the runtime's timer: no thread is held while it
// waits, and the runtime's end cancels it.
void schedule_update_check(zelqo::App& app, std::shared_ptr<const UpdaterDeps> deps,
                           std::chrono::steady_clock::duration delay) {
  // Each pass schedules the next one only after it finishes, so passes never overlap and the
  // interval counts from the end of a pass.
  app.runtime().after(delay, [&app, deps] {
    app.runtime().spawn_blocking([&app, deps] {
      background_check_pass(app, *deps);
      schedule_update_check(app, deps, kCheckInterval);
    });
  });
}

}  // namespace

void start_update_checks(zelqo::App& app) { schedule_update_check(app, current_deps(app), kFirstCheckDelay); }

zelqo::Result<ojson, ojson> app_update_install(zelqo::App& app, const UpdaterDeps& deps) {
  auto& s = updater_state(app);
  // A missing is_recording function counts as not recording.
  const auto recording = [&] { return deps.is_recording && deps.is_recording(); };
  if (recording()) return zelqo::err(ojson(kFinishRecording));
  auto pending = pending_update(s);
  if (!pending) return zelqo::err(ojson("There is no update to install."));
  const std::string version = pending->version;

  std::optional<fs::path> dir = deps.executable_dir ? deps.executable_dir() : std::nullopt;
  std::error_code ec;
  // Installing requires an uninstall entry beside the executable. Errors from the status query go
  // into ec and count as the entry being absent.
  if (!dir || !fs::exists(fs::status(*dir / "uninstall", ec))) {
    emit_if(app, replace_update_phase(s, UpdatePhase::failed(version, kNotInstalled)));
    return zelqo::err(ojson(kNotInstalled));
  }
  // Taken only after the cheap refusals, so those refusals never leave installing set.
  if (s.installing.exchange(true)) return zelqo::err(ojson("The update is already being installed."));

  // The phase from before the download, restored if a recording started meanwhile.
  UpdatePhase before;
  {
    std::lock_guard lock(s.phase_mu);
    before = s.phase;
  }
  emit_if(app, replace_update_phase(s, UpdatePhase::downloading(version, 0, std::nullopt)));
  zelqo::Clock& clock = *deps.clock;
  double last_emit = clock.steady_seconds();
  std::uint64_t downloaded = 0;
  const double interval = std::chrono::duration<double>(kProgressInterval).count();
  // Progress is emitted at most once per kProgressInterval, except that reaching the total always
  // emits. For example, chunks arriving 0.05 s and 0.10 s after the last emit are only counted,
  // and one at 0.13 s is shown.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    const double now = clock.steady_seconds();
    if ((total && downloaded >= *total) || now - last_emit >= interval) {
      last_emit = now;
      emit_if(app, replace_update_phase(s, UpdatePhase::downloading(version, downloaded, total)));
    }
  };
  auto on_finished = [&] { emit_if(app, replace_update_phase(s, UpdatePhase::installing(version))); };
  // A recording may have started during the download: asked again right before the process ends,
  // in the same step that keeps any other from starting until then.
  bool recording_started = false;
  bool closed = false;
  // The facility calls this just before the hand-over, and false stops it. closed records whether
  // the recorder must be reopened if the installation fails afterwards.
  auto may_hand_over = [&] {
    closed = deps.close_recorder ? deps.close_recorder() : true;
    recording_started = !closed;
    return closed;
  };
  auto r = deps.install ? deps.install(*pending, on_chunk, on_finished, may_hand_over)
                        : zelqo::Status<>(zelqo::err(std::string("no update facility")));
  // Success means the process is being replaced, so installing stays set and no phase is restored.
  if (r.ok()) return ojson(nullptr);  // the process is ending

  // A recorder closed for the hand-over is reopened before installing is cleared, whatever the
  // failure was.
  if (closed && deps.reopen_recorder) deps.reopen_recorder();
  s.installing.store(false);
  if (recording_started) {
    // The same refusal as before the download; the update stays pending and the card as it was.
    zelqo::log::info(kLogTarget, "updater: a recording started during the download; " + version +
                                     " installs after it ends");
    emit_if(app, replace_update_phase(s, before));
    return zelqo::err(ojson(kFinishRecording));
  }
  zelqo::log::warn(kLogTarget, "updater: install failed: " + r.error());
  const std::string message = install_error_message(r.error());
  emit_if(app, replace_update_phase(s, UpdatePhase::failed(version, message)));
  return zelqo::err(ojson(message));
}

// Each command reads the current deps at call time, so set_updater_deps takes effect from the next
// call.
zelqo::CommandList commands() {
  return {
      {"app_update_check",
       [](zelqo::App& app, const zelqo::CommandArgs&) -> zelqo::CommandResult { return app_update_check(app, current_deps(app)); }},
      {"app_update_status",
       [](zelqo::App& app, const zelqo::CommandArgs&) -> zelqo::CommandResult { return build_update_status(app); }},
      {"app_update_install", [](zelqo::App& app, const zelqo::CommandArgs&) -> zelqo::CommandResult {
         return app_update_install(app, *current_deps(app));
       }},
  };
}

}  // namespace zelqo_desktop_lib::updater
