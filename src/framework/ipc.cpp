/*
 * Implements the bridge's helpers: header lower-casing for raw bodies, value descriptions for
 * error texts, raw JSON carried as binary values of one subtype and written verbatim by a
 * recursive writer, and the one-shot Resolver. Each Resolver copy shares one State; answer claims
 * it atomically, and the State's destructor rejects a call that no copy answered. guard_call turns
 * an escaping exception into a rejection.
 */
#include "framework/ipc.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "framework_core/log.h"

namespace zelqo {

// A headers value that is not an object gives an empty map; keys differing only in case collide,
// the later one winning, so {"A":"1","a":"2"} yields a = "2".
RawBody make_raw_body(std::string bytes, const json& headers) {
  RawBody body{std::move(bytes), {}};
  if (!headers.is_object()) return body;
  for (auto& [k, v] : headers.items()) {
    std::string key = k;
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    body.headers[key] = v.is_string() ? v.get<std::string>() : v.dump();
  }
  return body;
}

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

namespace {
// "zq": no parsed JSON holds a binary value, so the subtype marks our own raw values only.
constexpr std::uint64_t kRawJsonSubtype = 0x7a71;

// Walks objects and arrays itself because the library's dump would not write a raw value as its
// own text; keys are escaped by dumping them as JSON strings.
void dump_into(const json& v, std::string& out) {
  if (is_raw_json(v)) {
    const auto& bytes = v.get_binary();
    out.append(bytes.begin(), bytes.end());
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
      out += ':';
      dump_into(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      dump_into(e, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}
}  // namespace

json raw_json(std::string text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}

bool is_raw_json(const json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJsonSubtype;
}

std::string dump_json(const json& v) {
  std::string out;
  dump_into(v, out);
  return out;
}

Resolver::Resolver(Sink sink, std::string command) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->command = std::move(command);
}

void Resolver::answer(bool ok, const json& value) const {
  bool expected = false;
  // Only the first caller wins the exchange, so concurrent or repeated answers never reach the
  // sink twice.
  if (!state_->done.compare_exchange_strong(expected, true)) return;  // answered once only
  if (state_->sink) state_->sink(ok, value);
}

void guard_call(const Resolver& resolver, std::string_view command, const std::function<void()>& step) noexcept {
  std::string what;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "an unknown exception";
  }
  // If the step answered before throwing, this reject is ignored by the once-only check in answer.
  try {
    log::error("zelqo::framework", "command " + std::string(command) + " failed: " + what);
    resolver.reject(json("Command " + std::string(command) + " failed: " + what));
  } catch (...) {
    // Out of memory or a sink that throws: the call is dropped, the process goes on.
  }
}

// Runs when the last Resolver copy holding this State is destroyed.
Resolver::State::~State() {
  // A call whose every holder went away unanswered still gets its one answer.
  if (!done.load() && sink) sink(false, json("Command " + command + " was dropped without an answer"));
}

}  // namespace zelqo
