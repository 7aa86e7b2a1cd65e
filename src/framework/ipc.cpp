#include "framework/ipc.h"

#include <cctype>

namespace zelqo {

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

Resolver::Resolver(Sink sink, std::string command) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->command = std::move(command);
}

void Resolver::answer(bool ok, const json& value) const {
  bool expected = false;
  if (!state_->done.compare_exchange_strong(expected, true)) return;  // answered once only
  if (state_->sink) state_->sink(ok, value);
}

Resolver::State::~State() {
  // A call whose every holder went away unanswered still gets its one answer.
  if (!done.load() && sink) sink(false, json("Command " + command + " was dropped without an answer"));
}

}  // namespace zelqo
