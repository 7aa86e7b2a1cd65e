/*
 * Holds the command table, built once on first use, and dispatches calls through it. find_command
 * looks an entry up by name, read_args checks the call's arguments against the entry's ArgSpecs in
 * order, and run_body runs the entry's body and answers through the call's resolver. Bodies are
 * attached later by set_command_body, and table_mu guards each read and write of a body. The
 * entries themselves never move, so pointers from find_command stay valid. Spawned commands run on
 * the runtime's blocking pool; the others run on the calling thread.
 */
#include "lib/commands.h"

#include <algorithm>
#include <mutex>

#include "meeting_detector/meeting_state.h"
#include "recorder/recorder_state.h"
#include "lib/state_types.h"

namespace zelqo_desktop_lib {

namespace {

// Shorthands for table rows; the state helpers add a ManagedState spec that read_args only checks
// for registration and never stores.
ArgSpec str(const char* k) { return {k, ArgKind::String, {}}; }
ArgSpec opt(const char* k) { return {k, ArgKind::OptionalString, {}}; }
ArgSpec boolean(const char* k) { return {k, ArgKind::Boolean, {}}; }
ArgSpec record(const char* k, const char* name) { return {k, ArgKind::Record, name}; }
ArgSpec st(const char* k, StateKind s) { return {k, ArgKind::ManagedState, {}, s}; }
ArgSpec recorder() { return st("recorder", StateKind::Recorder); }
ArgSpec auth() { return st("state", StateKind::Auth); }
ArgSpec meeting() { return st("state", StateKind::Meeting); }
ArgSpec raw() { return {"request", ArgKind::RawBody, {}}; }

// The argument order here is the reading order, so the first failing key is the one reported; for
// example, meeting_respond without meetingId is rejected for meetingId before its meeting state is
// checked.
std::vector<CommandSpec> build_table() {
  using M = Mode;
  return {
      {"app_config", M::Inline, {}, {}},
      {"app_update_check", M::Spawned, {}, {}},
      {"app_update_status", M::Synchronous, {}, {}},
      {"app_update_install", M::Spawned, {}, {}},
      {"app_notify_notes_ready", M::Spawned, {str("meetingId"), opt("title"), meeting()}, {}},
      {"app_notifications_status", M::Spawned, {}, {}},
      {"app_notifications_request", M::Spawned, {}, {}},
      {"auth_has_session", M::Inline, {}, {}},
      {"auth_sign_out", M::Inline, {auth()}, {}},
      {"auth_oauth_cancel", M::Inline, {auth()}, {}},
      {"auth_oauth_start", M::Spawned, {str("provider"), auth()}, {}},
      {"auth_verify_otp", M::Spawned, {str("email"), str("code"), auth()}, {}},
      {"auth_refresh", M::Spawned, {auth()}, {}},
      {"auth_access_token", M::Spawned, {auth()}, {}},
      {"calendar_events", M::Spawned, {str("timeMin"), str("timeMax")}, {}},
      {"dock_hide", M::Inline, {}, {}},
      {"dock_set_expanded", M::Synchronous, {boolean("expanded")}, {}},
      {"dock_open_note", M::Synchronous, {}, {}},
      {"meeting_settings_get", M::Spawned, {meeting()}, {}},
      {"meeting_settings_set", M::Spawned, {record("patch", "Patch"), meeting()}, {}},
      {"meeting_status", M::Spawned, {meeting()}, {}},
      {"meeting_set_self_audio", M::Spawned, {boolean("active"), meeting()}, {}},
      {"meeting_respond", M::Spawned, {str("meetingId"), str("action"), meeting()}, {}},
      {"recorder_start", M::Spawned, {record("options", "StartOptions")}, {}},
      {"recorder_pause", M::Spawned, {recorder()}, {}},
      {"recorder_resume", M::Spawned, {recorder()}, {}},
      {"recorder_stop", M::Spawned, {}, {}},
      {"recorder_status", M::Spawned, {recorder()}, {}},
      {"recorder_discard", M::Spawned, {opt("sessionId"), recorder()}, {}},
      {"recorder_keep_recording", M::Spawned, {recorder()}, {}},
      {"recorder_resolve", M::Inline, {str("sessionId"), str("action"), recorder()}, {}},
      {"recorder_sessions", M::Inline, {recorder()}, {}},
      {"recorder_mic_permission", M::Spawned, {}, {}},
      {"recorder_output_is_speakers", M::Spawned, {}, {}},
      {"recorder_live_transcript", M::Spawned, {recorder()}, {}},
      {"recorder_draft", M::Spawned, {opt("sessionId"), recorder()}, {}},
      {"recorder_set_draft", M::Spawned, {record("draft", "Draft"), recorder()}, {}},
      {"recorder_add_attachments", M::Spawned, {opt("sessionId"), recorder()}, {}},
      {"recorder_remove_attachment", M::Spawned, {opt("sessionId"), str("attachmentId"), recorder()}, {}},
      {"save_file", M::Spawned, {raw()}, {}},
  };
}

std::mutex& table_mu() {
  static std::mutex m;
  return m;
}

std::vector<CommandSpec>& table() {
  // A function-local static, so the table is built once, thread-safely, on first use, and its size
  // never changes afterwards.
  static std::vector<CommandSpec> t = build_table();
  return t;
}

bool state_registered(zelqo::App& app, StateKind kind) {
  switch (kind) {
    case StateKind::Recorder: return app.try_state<recorder::RecorderState>() != nullptr;
    case StateKind::Meeting: return app.try_state<meeting_detector::MeetingState>() != nullptr;
    case StateKind::Auth: return auth_state_registered(app);
  }
  // Reached only for a StateKind value outside the enumerators.
  return false;
}

std::string expected_text(const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::String:
    case ArgKind::OptionalString: return "a string";
    case ArgKind::Boolean: return "a boolean";
    // For a Record the text names its type, for example struct Patch for meeting_settings_set.
    case ArgKind::Record: return "struct " + a.record_name;
    default: return "a value";
  }
}

std::string invalid_args(const std::string& key, std::string_view cmd, const std::string& why) {
  return "invalid args `" + key + "` for command `" + std::string(cmd) + "`: " + why;
}

}  // namespace

const std::vector<CommandSpec>& command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  std::lock_guard lock(table_mu());
  for (const auto& c : table())
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

void set_command_body(std::string_view name, CommandBody body) {
  std::lock_guard lock(table_mu());
  // Only the body is replaced, so pointers to entries stay valid; a name not in the table changes
  // nothing.
  for (auto& c : table())
    if (c.name == name) c.body = std::move(body);
}

zelqo::Result<CommandArgs, std::string> read_args(zelqo::App& app, const CommandSpec& entry,
                                                  const zelqo::InvokeCall& call) {
  CommandArgs out;
  const std::string cmd(entry.name);
  for (const auto& a : entry.args) {
    if (a.kind == ArgKind::ManagedState) {
      if (!state_registered(app, a.state))
        return zelqo::err("state not managed for field `" + a.key + "` on command `" + cmd +
                          "`. You must call `.manage()` before using this command");
      continue;
    }
    // A raw-body argument takes the call's body, or an empty RawBody when the call had none, so
    // body is always set for it.
    if (a.kind == ArgKind::RawBody) {
      out.body = call.body;
      if (!out.body) out.body = zelqo::RawBody{};
      continue;
    }
    // Any other argument kind cannot be read from a bytes payload, so such a call is rejected at
    // its first argument that is neither state nor raw body.
    if (call.body)
      return zelqo::err(invalid_args(a.key, cmd, "command " + cmd + " expected a value for key " + a.key +
                                                     " but the IPC call used a bytes payload"));
    const json& args = call.args;
    // When args is not an object every key counts as absent: optional strings become null and
    // required ones fail as missing.
    auto it = args.is_object() ? args.find(a.key) : args.end();
    bool present = args.is_object() && it != args.end();
    if (a.kind == ArgKind::OptionalString) {
      // Absent and null both store null, which opt_str reports as nullopt.
      if (!present || it->is_null()) {
        out.values[a.key] = nullptr;
        continue;
      }
      if (!it->is_string())
        return zelqo::err(invalid_args(a.key, cmd, "invalid type: " + describe_json_value(*it) + ", expected " +
                                                       expected_text(a)));
      out.values[a.key] = *it;
      continue;
    }
    if (!present) return zelqo::err(invalid_args(a.key, cmd, "command " + cmd + " missing required key " + a.key));
    // For example, auth_verify_otp with code given as 5 fails here with invalid args `code` for
    // command `auth_verify_otp`: invalid type:, followed by the value's description and then
    // expected a string.
    bool kind_ok = (a.kind == ArgKind::String && it->is_string()) ||
                   (a.kind == ArgKind::Boolean && it->is_boolean()) ||
                   (a.kind == ArgKind::Record && it->is_object());
    if (!kind_ok)
      return zelqo::err(invalid_args(a.key, cmd, "invalid type: " + describe_json_value(*it) + ", expected " +
                                                     expected_text(a)));
    out.values[a.key] = *it;
  }
  return out;
}

namespace {
void run_body(zelqo::App& app, const CommandSpec& entry, CommandBody body, zelqo::InvokeCall& call) {
  auto args = read_args(app, entry, call);
  if (!args.ok()) {
    // The rejection text is sent as a JSON string.
    call.resolver.reject(json(args.error()));
    return;
  }
  CommandResult r = body(app, args.value());
  if (r.ok()) call.resolver.resolve(r.value());
  else call.resolver.reject(r.error());
}
}  // namespace

bool invoke_handler(zelqo::App& app, zelqo::InvokeCall& call) {
  const CommandSpec* entry = find_command(call.command);
  if (!entry) return false;
  CommandBody body;
  {
    std::lock_guard lock(table_mu());
    // The body is copied under the lock, so a concurrent set_command_body cannot change it while
    // the call runs.
    body = entry->body;
  }
  // A listed command without a body is reported as not handled, like an unknown name.
  if (!body) return false;
  // Inline and Synchronous are handled alike here: both run on the calling thread before
  // returning.
  if (entry->mode != Mode::Spawned) {
    run_body(app, *entry, body, call);
    return true;
  }
  // Spawned: the task owns the call and answers when the body finishes. The bodies are plain
  // blocking code (requests, disk, the 600 s browser wait), so they run on the blocking pool and
  // never starve the runtime's workers.
  app.runtime().spawn_blocking([&app, entry, body, call = std::move(call)]() mutable {
    // The task owns the moved call, so the caller must not touch call after true is returned;
    // entry stays valid because the table never shrinks.
    zelqo::guard_call(call.resolver, call.command, [&] { run_body(app, *entry, body, call); });
  });
  return true;
}

}  // namespace zelqo_desktop_lib
