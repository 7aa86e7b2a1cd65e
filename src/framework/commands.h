// The command table: every command the pages may call, with its argument kinds, its mode, the
// windows that may call it and its permission identifiers, in one place. The permission check
// (framework/acl.h) and the dispatcher both read it; a name that is not a row here is neither
// allowed nor dispatched.
//
// A module adds behaviour, not rows: it hands the composition root a `CommandList` of
// {name, body}, and the root binds it to the application (`app.commands().bind(list)`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.h"
#include "framework/result.h"

namespace zelqo {

class App;

enum class Mode { Inline, Synchronous, Spawned };
enum class ArgKind { String, OptionalString, Boolean, Record, ManagedState, RawBody };
// The capabilities that grant a command: "main", "dock" or both.
enum class Windows { Main, Dock, Both };

struct ArgSpec {
  std::string key;
  ArgKind kind;
  std::string record_name;  // Record: the record's type name, for the reader's text
  std::string state;        // ManagedState: the registered type's name ("RecorderState")
  bool refuses_repeated_members = false;  // Record: a member named twice does not read
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::vector<ArgSpec> args;
  Windows windows;
  std::string allow_id;  // "allow-recorder-stop"
  std::string deny_id;   // "deny-recorder-stop"
};

// The program's 40 commands, in the table's order.
const std::vector<CommandSpec>& command_table();
// The row of a name (compared by length, then byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);

// The framework's own commands that pages may call ("event.listen", "window.close", ...).
struct FrameworkCommand {
  std::string_view name;
  Windows windows;
};
const std::vector<FrameworkCommand>& framework_command_table();
const FrameworkCommand* find_framework_command(std::string_view name);

// "allow-" or "deny-" and the command with underscores turned into hyphens.
std::string permission_id(bool allow, std::string_view command);

// The arguments as read: strings, optional strings (null when absent), booleans and records by
// key; the raw body when the call carried one.
struct CommandArgs {
  json values = json::object();
  std::optional<RawBody> body;
  std::string window;  // the calling window's label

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
using CommandResult = Result<json, json>;
// A plain body runs to its end on one thread: the dispatcher's for inline and synchronous rows,
// a blocking-pool thread for spawned ones.
using CommandBody = std::function<CommandResult(App&, const CommandArgs&)>;
// A coroutine body (spawned rows only) runs on the runtime's workers and suspends where it
// waits (framework/async.h); the arguments live until it finishes.
using AsyncCommandBody = std::function<boost::asio::awaitable<CommandResult>(App&, const CommandArgs&)>;

// What a module hands the composition root: bodies for rows of the table.
struct CommandImpl {
  CommandImpl(std::string_view n, CommandBody b) : name(n), body(std::move(b)) {}
  CommandImpl(std::string_view n, AsyncCommandBody b) : name(n), async_body(std::move(b)) {}
  std::string_view name;
  CommandBody body;
  AsyncCommandBody async_body;
};
using CommandList = std::vector<CommandImpl>;

// One row's body as bound: exactly one of the two is set.
struct BoundBody {
  CommandBody body;
  AsyncCommandBody async_body;
  explicit operator bool() const { return body || async_body; }
};

// The bodies bound to one application. A row without a body answers "not found".
class CommandBodies {
 public:
  // Binds each body to its row; a name that is not a row, or one bound already, or a coroutine
  // body for a row that is not spawned, is fatal.
  void bind(const CommandList& list);
  // Replaces (or, with an empty body, removes) one row's body; the name must be a row.
  void set(std::string_view name, CommandBody body);
  void set_async(std::string_view name, AsyncCommandBody body);
  BoundBody find(std::string_view name) const;

 private:
  void put(std::string_view name, BoundBody body);
  mutable std::mutex mu_;
  std::map<std::string, BoundBody, std::less<>> bodies_;
};

// Reads the call's arguments as the row lists them, in order; the error is the framework's
// rejection text. A raw body moves from the call into the arguments (it may be 200 MiB).
Result<CommandArgs, std::string> read_args(App& app, const CommandSpec& entry, InvokeCall& call);

// The bridge's refusal of a record whose member has the wrong JSON type:
// "invalid args `KEY` for command `CMD`: invalid type: ..., expected EXPECTED".
CommandResult record_member_type_error(std::string_view command, std::string_view key, const json& value,
                                       std::string_view expected);

// The dispatcher: false when the name is not a row with a body.
bool invoke_handler(App& app, InvokeCall& call);

}  // namespace zelqo
