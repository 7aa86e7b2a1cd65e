// The command dispatcher: the 40 commands by name, their argument kinds and modes, and
// `invoke_handler`, the framework's single command handler.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/result.h"

namespace zelqo_desktop_lib {

using json = nlohmann::ordered_json;  // records keep their declared key order

enum class Mode { Inline, Synchronous, Spawned };
enum class ArgKind { String, OptionalString, Boolean, Record, ManagedState, RawBody };

// The managed-state types a command may take.
enum class StateKind { Recorder, Auth, Meeting };

struct ArgSpec {
  std::string key;
  ArgKind kind;
  std::string record_name;              // Record: the record's type name, for the reader's text
  StateKind state = StateKind::Recorder;  // ManagedState
};

// The arguments as read: strings, optional strings (null when absent), booleans and records by
// key; the raw body when the call carried one.
struct CommandArgs {
  json values = json::object();
  std::optional<zelqo::RawBody> body;

  std::string str(const std::string& key) const { return values.at(key).get<std::string>(); }
  std::optional<std::string> opt_str(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  }
  bool boolean(const std::string& key) const { return values.at(key).get<bool>(); }
  const json& record(const std::string& key) const { return values.at(key); }
};

// A body answers its value, or its failure value as the owning module shapes it.
using CommandResult = zelqo::Result<json, json>;
using CommandBody = std::function<CommandResult(zelqo::App&, const CommandArgs&)>;

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  CommandBody body;  // empty until its module is built: the call is then "not found"
};

// The table, in one place with the permission identifiers (framework/acl.h).
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// Attaches a body to a command of the table (called once at assembly).
void set_command_body(std::string_view name, CommandBody body);

// Reads the call's arguments as the table entry lists them, in order; the error is the framework's
// rejection text.
zelqo::Result<CommandArgs, std::string> read_args(zelqo::App& app, const CommandSpec& entry,
                                                  const zelqo::InvokeCall& call);

using zelqo::describe_json_value;

// The handler: false when the name is not one of the commands with a body.
bool invoke_handler(zelqo::App& app, zelqo::InvokeCall& call);

}  // namespace zelqo_desktop_lib
