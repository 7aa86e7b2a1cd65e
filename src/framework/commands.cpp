/*
 * Builds the command table once and binds each application's bodies to its rows. bind, set and
 * set_async refuse any name that is not a row, and refuse a coroutine body on a row that is not
 * spawned. read_args turns a call's JSON or raw body into CommandArgs, following the row's
 * argument specs in order. invoke_handler then runs the bound body by the row's mode: inline and
 * synchronous rows on the caller's thread, coroutine bodies on the task executor, and plain
 * spawned bodies on the blocking pool.
 */
#include "framework/commands.h"

#include <algorithm>

#include "framework/app.h"
#include "framework/async.h"
#include "framework/fatal.h"

namespace zelqo {

namespace {

// Aggregate order is key, kind, record_name, state and the repeated-member flag.
ArgSpec str(const char* k) { return {k, ArgKind::String, {}, {}}; }
ArgSpec opt(const char* k) { return {k, ArgKind::OptionalString, {}, {}}; }
ArgSpec boolean(const char* k) { return {k, ArgKind::Boolean, {}, {}}; }
ArgSpec record(const char* k, const char* name) { return {k, ArgKind::Record, name, {}}; }
// A record whose reader refuses a member named twice.
ArgSpec strict_record(const char* k, const char* name) { return {k, ArgKind::Record, name, {}, true}; }
// A managed-state argument reads no value from the call. read_args only checks that the named
// state type is managed.
ArgSpec recorder() { return {"recorder", ArgKind::ManagedState, {}, "RecorderState"}; }
ArgSpec auth() { return {"state", ArgKind::ManagedState, {}, "AuthState"}; }
ArgSpec meeting() { return {"state", ArgKind::ManagedState, {}, "MeetingState"}; }
ArgSpec raw() { return {"request", ArgKind::RawBody, {}, {}}; }

// Both permission ids derive from the name: "recorder_stop" gives "allow-recorder-stop" and
// "deny-recorder-stop".
CommandSpec row(std::string_view name, Mode mode, std::vector<ArgSpec> args, Windows windows) {
  return {name, mode, std::move(args), windows, permission_id(true, name), permission_id(false, name)};
}

std::vector<CommandSpec> build_table() {
  using M = Mode;
  using W = Windows;
  return {
      row("app_config", M::Inline, {}, W::Main),
      row("app_update_check", M::Spawned, {}, W::Main),
      row("app_update_status", M::Synchronous, {}, W::Main),
      row("app_update_install", M::Spawned, {}, W::Main),
      row("app_notify_notes_ready", M::Spawned, {str("meetingId"), opt("title"), meeting()}, W::Main),
      row("app_notifications_status", M::Spawned, {}, W::Main),
      row("app_notifications_request", M::Spawned, {}, W::Main),
      row("auth_has_session", M::Inline, {}, W::Main),
      row("auth_sign_out", M::Inline, {auth()}, W::Main),
      row("auth_oauth_cancel", M::Inline, {auth()}, W::Main),
      row("auth_oauth_start", M::Spawned, {str("provider"), auth()}, W::Main),
      row("auth_verify_otp", M::Spawned, {str("email"), str("code"), auth()}, W::Main),
      row("auth_refresh", M::Spawned, {auth()}, W::Main),
      row("auth_access_token", M::Spawned, {auth()}, W::Main),
      row("calendar_events", M::Spawned, {str("timeMin"), str("timeMax")}, W::Both),
      row("dock_hide", M::Inline, {}, W::Dock),
      row("dock_set_expanded", M::Synchronous, {boolean("expanded")}, W::Dock),
      row("dock_open_note", M::Synchronous, {}, W::Dock),
      row("meeting_settings_get", M::Spawned, {meeting()}, W::Main),
      row("meeting_settings_set", M::Spawned, {record("patch", "Patch"), meeting()}, W::Main),
      row("meeting_status", M::Spawned, {meeting()}, W::Both),
      row("meeting_set_self_audio", M::Spawned, {boolean("active"), meeting()}, W::Main),
      row("meeting_respond", M::Spawned, {str("meetingId"), str("action"), meeting()}, W::Both),
      row("recorder_start", M::Spawned, {strict_record("options", "StartOptions")}, W::Main),
      row("recorder_pause", M::Spawned, {recorder()}, W::Both),
      row("recorder_resume", M::Spawned, {recorder()}, W::Both),
      row("recorder_stop", M::Spawned, {}, W::Both),
      row("recorder_status", M::Spawned, {recorder()}, W::Both),
      row("recorder_discard", M::Spawned, {opt("sessionId"), recorder()}, W::Both),
      row("recorder_keep_recording", M::Spawned, {recorder()}, W::Both),
      row("recorder_resolve", M::Inline, {str("sessionId"), str("action"), recorder()}, W::Main),
      row("recorder_sessions", M::Inline, {recorder()}, W::Main),
      row("recorder_mic_permission", M::Spawned, {}, W::Main),
      row("recorder_output_is_speakers", M::Spawned, {}, W::Main),
      row("recorder_live_transcript", M::Spawned, {recorder()}, W::Both),
      row("recorder_draft", M::Spawned, {opt("sessionId"), recorder()}, W::Both),
      row("recorder_set_draft", M::Spawned, {record("draft", "Draft"), recorder()}, W::Both),
      row("recorder_add_attachments", M::Spawned, {opt("sessionId"), recorder()}, W::Both),
      row("recorder_remove_attachment", M::Spawned, {opt("sessionId"), str("attachmentId"), recorder()}, W::Both),
      row("save_file", M::Spawned, {raw()}, W::Main),
  };
}

// Framework commands carry only a name and the windows allowed to call them. None of these names
// is a row of the command table.
const std::vector<FrameworkCommand> kFrameworkCommands = {
    {"event.listen", Windows::Both},
    {"event.unlisten", Windows::Both},
    {"window.start_dragging", Windows::Both},
    {"window.close", Windows::Main},
    {"window.minimize", Windows::Main},
    {"window.toggle_maximize", Windows::Main},
    {"window.internal_toggle_maximize", Windows::Main},
    {"window.is_maximized", Windows::Main},
    {"window.set_theme", Windows::Main},
};

// For a Record the text names its type, so the "patch" argument gives "struct Patch".
std::string expected_text(const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::String:
    case ArgKind::OptionalString: return "a string";
    case ArgKind::Boolean: return "a boolean";
    case ArgKind::Record: return "struct " + a.record_name;
    default: return "a value";
  }
}

// Example: "invalid args `patch` for command `meeting_settings_set`: " followed by the reason.
std::string invalid_args(const std::string& key, std::string_view cmd, const std::string& why) {
  return "invalid args `" + key + "` for command `" + std::string(cmd) + "`: " + why;
}

}  // namespace

// Example: allow false with "meeting_set_self_audio" gives "deny-meeting-set-self-audio".
std::string permission_id(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

// Function-local static initialisation builds the table once, even under concurrent first calls.
// Each row's name views a string literal, so the returned pointers and views stay valid.
const std::vector<CommandSpec>& command_table() {
  // Never destroyed: a spawned call still reading its row while the process exits must find it.
  static const auto* t = new std::vector<CommandSpec>(build_table());
  return *t;
}

// The returned pointer refers into the never-destroyed table, so callers may keep it across
// threads and tasks.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : command_table())
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

const std::vector<FrameworkCommand>& framework_command_table() { return kFrameworkCommands; }

const FrameworkCommand* find_framework_command(std::string_view name) {
  for (const auto& c : kFrameworkCommands)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {
// Validates a body against its row before it is stored, so the map never holds a name outside the
// table or an async body on a non-spawned row.
const CommandSpec& row_for_body(std::string_view name, const BoundBody& body) {
  const CommandSpec* entry = find_command(name);
  if (!entry) fatal("command `" + std::string(name) + "` is not in the command table");
  // The dispatcher answers inline and synchronous rows on its own thread, where nothing may wait.
  if (body.async_body && entry->mode != Mode::Spawned)
    fatal("command `" + std::string(name) + "` is not spawned but has a coroutine body");
  return *entry;
}
}  // namespace

// mu_ is held for the whole list. A duplicate name within the list, or one already bound, makes
// emplace fail and is fatal.
void CommandBodies::bind(const CommandList& list) {
  std::lock_guard lock(mu_);
  for (const auto& impl : list) {
    BoundBody bound{impl.body, impl.async_body};
    row_for_body(impl.name, bound);
    if (!bodies_.emplace(std::string(impl.name), std::move(bound)).second)
      fatal("command `" + std::string(impl.name) + "` is bound twice");
  }
}

// An empty function makes the BoundBody false, which put treats as removal.
void CommandBodies::set(std::string_view name, CommandBody body) { put(name, BoundBody{std::move(body), {}}); }

void CommandBodies::set_async(std::string_view name, AsyncCommandBody body) {
  put(name, BoundBody{{}, std::move(body)});
}

// Validation runs before the lock, so a fatal name leaves the map unchanged.
void CommandBodies::put(std::string_view name, BoundBody body) {
  row_for_body(name, body);
  std::lock_guard lock(mu_);
  if (body) bodies_.insert_or_assign(std::string(name), std::move(body));
  else if (auto it = bodies_.find(name); it != bodies_.end()) bodies_.erase(it);
}

// Returns a copy, so the caller can run the body after mu_ is released even if another thread
// replaces or removes it meanwhile.
BoundBody CommandBodies::find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = bodies_.find(name);
  return it == bodies_.end() ? BoundBody{} : it->second;
}

// Builds the same message shape that read_args uses for a mismatched argument, wrapped as a JSON
// failure value, so a module checking record members answers like the reader does.
CommandResult record_member_type_error(std::string_view command, std::string_view key, const json& value,
                                       std::string_view expected) {
  return err(json(invalid_args(std::string(key), command,
                               "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected))));
}

// Example: dock_set_expanded called with {"expanded": "yes"} finds the key, fails the Boolean
// check, and returns "invalid args `expanded` for command `dock_set_expanded`: invalid type: ...,
// expected a boolean".
Result<CommandArgs, std::string> read_args(App& app, const CommandSpec& entry, InvokeCall& call) {
  CommandArgs out;
  out.window = call.window;
  // Captured before the loop because the raw-body step resets call.body. Any later value argument
  // must still see that the call carried bytes.
  const bool had_body = call.body.has_value();
  const std::string cmd(entry.name);
  for (const auto& a : entry.args) {
    if (a.kind == ArgKind::ManagedState) {
      if (!app.states().has_named(a.state))
        return err("state not managed for field `" + a.key + "` on command `" + cmd +
                   "`. You must call `.manage()` before using this command");
      continue;
    }
    if (a.kind == ArgKind::RawBody) {
      out.body = std::move(call.body);
      call.body.reset();
      // A raw-body row always receives a body, empty when the call carried none.
      if (!out.body) out.body = RawBody{};
      continue;
    }
    if (had_body)
      return err(invalid_args(a.key, cmd, "command " + cmd + " expected a value for key " + a.key +
                                              " but the IPC call used a bytes payload"));
    const json& args = call.args;
    // Arguments that are not a JSON object make every key absent.
    auto it = args.is_object() ? args.find(a.key) : args.end();
    bool present = args.is_object() && it != args.end();
    if (a.kind == ArgKind::OptionalString) {
      // Absent and null both store null, which opt_str reports as nullopt.
      if (!present || it->is_null()) {
        out.values[a.key] = nullptr;
        continue;
      }
      if (!it->is_string())
        return err(invalid_args(a.key, cmd, "invalid type: " + describe_json_value(*it) + ", expected " +
                                                expected_text(a)));
      out.values[a.key] = *it;
      continue;
    }
    if (!present) return err(invalid_args(a.key, cmd, "command " + cmd + " missing required key " + a.key));
    bool kind_ok = (a.kind == ArgKind::String && it->is_string()) ||
                   (a.kind == ArgKind::Boolean && it->is_boolean()) ||
                   (a.kind == ArgKind::Record && it->is_object());
    if (!kind_ok)
      return err(invalid_args(a.key, cmd, "invalid type: " + describe_json_value(*it) + ", expected " +
                                              expected_text(a)));
    // Only strict records consult repeated_members. The entry found under the argument key names
    // the repeated member in the message.
    if (a.kind == ArgKind::Record && a.refuses_repeated_members)
      if (auto rep = call.repeated_members.find(a.key); rep != call.repeated_members.end())
        return err(invalid_args(a.key, cmd, "duplicate field `" + rep->second + "`"));
    out.values[a.key] = *it;
  }
  return out;
}

namespace {
void answer(const InvokeCall& call, const CommandResult& r) {
  if (r.ok()) call.resolver.resolve(r.value());
  else call.resolver.reject(r.error());
}

// An argument error is rejected as a JSON string before the body runs. Otherwise the body's value
// resolves the call and its failure value rejects it.
void run_body(App& app, const CommandSpec& entry, const CommandBody& body, InvokeCall& call) {
  auto args = read_args(app, entry, call);
  if (!args.ok()) {
    call.resolver.reject(json(args.error()));
    return;
  }
  answer(call, body(app, args.value()));
}

// The task of a coroutine body: it owns the call and the arguments until the body finishes.
Task<void> run_async_body(App& app, const CommandSpec& entry, AsyncCommandBody body, InvokeCall call) {
  // The call is taken by value, so the coroutine frame owns the resolver until the answer is sent.
  std::optional<CommandArgs> args;
  guard_call(call.resolver, call.command, [&] {
    auto read = read_args(app, entry, call);
    if (read.ok()) args.emplace(std::move(read.value()));
    else call.resolver.reject(json(read.error()));
  });
  if (!args) co_return;
  std::optional<CommandResult> result;
  std::exception_ptr failure;
  // The await sits outside the guard_call lambdas because a plain lambda cannot co_await. The
  // captured exception is rethrown inside the second guard_call rather than out of the detached
  // task.
  try {
    result.emplace(co_await body(app, *args));
  } catch (...) {
    failure = std::current_exception();
  }
  guard_call(call.resolver, call.command, [&] {
    if (failure) std::rethrow_exception(failure);
    answer(call, *result);
  });
}
}  // namespace

// true means the call was taken: inline and synchronous rows are answered before returning,
// spawned ones later. false leaves the call untouched for the caller.
bool invoke_handler(App& app, InvokeCall& call) {
  const CommandSpec* entry = find_command(call.command);
  if (!entry) return false;
  BoundBody bound = app.commands().find(entry->name);
  if (!bound) return false;
  if (entry->mode != Mode::Spawned) {
    run_body(app, *entry, bound.body, call);
    return true;
  }
  // Spawned: the task owns the call and answers when the body finishes. A coroutine body runs on
  // the workers and suspends where it waits; a plain body may block (disk, dialogs), so it runs
  // on the blocking pool and never starves the workers.
  if (bound.async_body) {
    boost::asio::co_spawn(app.runtime().task_executor(),
                          run_async_body(app, *entry, std::move(bound.async_body), std::move(call)),
                          boost::asio::detached);
    return true;
  }
  // The lambda owns the moved body and call. entry stays valid because the table is never
  // destroyed.
  app.runtime().spawn_blocking([&app, entry, body = std::move(bound.body), call = std::move(call)]() mutable {
    guard_call(call.resolver, call.command, [&] { run_body(app, *entry, body, call); });
  });
  return true;
}

}  // namespace zelqo
