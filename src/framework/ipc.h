// The command bridge: a page's call (name, JSON arguments or a raw body with headers, the
// calling window) and the resolver through which exactly one answer goes back.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelqo {

using json = nlohmann::ordered_json;  // records keep their declared key order

struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;  // names lower-case
};

// A raw body from the bridge: the bytes and the request headers (a JSON object), names
// lower-cased, values that are not strings kept as their JSON text.
RawBody make_raw_body(std::string bytes, const json& headers);

// The reader's description of an unexpected JSON value ("string \"yes\"", "integer `5`",
// "null", "sequence", "map", ...), for the framework's "invalid type" texts.
std::string describe_json_value(const json& v);

// A value that goes out as the JSON text it was given, byte for byte: a record that writes its
// own text (numbers as its writer spells them, "0.00001" rather than the library's "1e-05") is
// answered with that text. It is held as a binary value of a subtype of its own, which parsed
// JSON never holds; the hosts write answers with `dump_json`. The text must be one JSON value.
json raw_json(std::string text);
bool is_raw_json(const json& v);
// The compact text of a value (invalid UTF-8 replaced), with every raw value in it, at any depth,
// written as its own text.
std::string dump_json(const json& v);

class Resolver {
 public:
  // sink(ok, value): ok answers resolve the page's call, others reject it.
  using Sink = std::function<void(bool ok, const json& value)>;
  explicit Resolver(Sink sink, std::string command = {});

  void resolve(const json& value) const { answer(true, value); }
  void reject(const json& value) const { answer(false, value); }
  bool answered() const { return state_->done.load(); }

 private:
  struct State {
    Sink sink;
    std::string command;
    std::atomic<bool> done{false};
    ~State();
  };
  void answer(bool ok, const json& value) const;
  std::shared_ptr<State> state_;
};

// Runs one step of answering a call. An exception that escapes the step (a command body's or
// the bridge's own) is logged and, when the call is not answered yet, rejects it with "Command
// {name} failed: {what}": nothing thrown reaches the loop or a runtime worker.
void guard_call(const Resolver& resolver, std::string_view command, const std::function<void()>& step) noexcept;

struct InvokeCall {
  std::string command;
  json args = json::object();          // the JSON arguments, when the call carries them
  std::optional<RawBody> body;         // the raw body, instead of args
  std::string window;                  // the calling window's label
  bool local_origin = true;            // false when the calling page is not one of ours
  Resolver resolver;
  // Per argument whose object named a member twice, the first member named again: the parsed
  // arguments keep only one of the two values (see read_page_call).
  std::map<std::string, std::string> repeated_members = {};
};

}  // namespace zelqo
