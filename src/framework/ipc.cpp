#include "framework/ipc.h"

namespace zelqo {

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
